#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/events.h"

namespace nimbrel::core {

// Many producers, one consumer; `put` never blocks on the consumer.
class EventQueue {
  public:
    static constexpr size_t POLL_BATCH = 240;

    void put(Event event);
    std::optional<Event> get_nowait();
    // Takes up to `max` events in arrival order without waiting.
    std::vector<Event> take(size_t max = POLL_BATCH);
    size_t size() const;

  private:
    mutable std::mutex mu_;
    std::deque<Event> items_;
};

// The drain rule of one poll: with more than one tick in the batch, only the newest is kept and it moves
// after every other event, because redrawing the gauge is slower than ticks arrive.
std::vector<Event> coalesce_ticks(std::vector<Event> batch);

}  // namespace nimbrel::core
