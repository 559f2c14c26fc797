/*
 * Passes events between threads in arrival order under one lock, and thins out ticks in a batch
 * already taken.
 */
#include "core/event_queue.h"

namespace nimbrel::core {

void EventQueue::put(Event event) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(event));
}

// Never waits: an empty queue gives nullopt.
std::optional<Event> EventQueue::get_nowait() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    Event e = std::move(items_.front());
    items_.pop_front();
    return e;
}

// Takes up to max events under a single lock; the rest stay queued in order.
std::vector<Event> EventQueue::take(size_t max) {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    size_t n = std::min(max, items_.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
    }
    return out;
}

size_t EventQueue::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

// Keeps the last tick only and moves it to the end: tick 1, A, tick 2, B becomes A, B, tick 2. A
// batch with one tick or none is returned in its old order.
std::vector<Event> coalesce_ticks(std::vector<Event> batch) {
    size_t ticks = 0;
    for (const auto& e : batch)
        if (std::holds_alternative<TickEvent>(e)) ++ticks;
    if (ticks <= 1) return batch;
    std::vector<Event> out;
    out.reserve(batch.size() - ticks + 1);
    std::optional<Event> last_tick;
    for (auto& e : batch) {
        if (std::holds_alternative<TickEvent>(e))
            last_tick = std::move(e);
        else
            out.push_back(std::move(e));
    }
    out.push_back(std::move(*last_tick));
    return out;
}

}  // namespace nimbrel::core
