/*
 * Keeps the latest requests in a bounded deque under one mutex, in id order with the newest at the
 * back. A caller runs add() when a request comes in and keeps the returned id, then finish() fills
 * in status and size once the outcome is known. to_json() can run in between, and such an entry
 * still shows the status it was added with.
 */
#include "journal.h"

namespace nimbrel::devservice {

int64_t Journal::add(JournalEntry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entry.body.size() > kMaxBody) entry.body.resize(kMaxBody);
    entry.id = next_id_++;
    entries_.push_back(std::move(entry));
    if (entries_.size() > kCapacity) entries_.pop_front();
    return entries_.back().id;
}

void Journal::finish(int64_t id, int status, uint64_t body_size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids grow monotonically, so the newest entries are searched first.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->id == id) {
            it->status = status;
            it->body_size = body_size;
            return;
        }
        // Passing a smaller id means the entry was evicted or cleared, so the result is dropped.
        if (it->id < id) return;
    }
}

nlohmann::json Journal::to_json(int64_t since, const std::string& path_prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries_) {
        if (e.id <= since || e.path.compare(0, path_prefix.size(), path_prefix) != 0) continue;
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [name, value] : e.headers)
            headers.push_back({name, value});
        list.push_back({{"id", e.id},
                        {"time", e.time},
                        {"server", e.server},
                        {"port", e.port},
                        {"method", e.method},
                        {"path", e.path},
                        {"query", e.query},
                        {"headers", headers},
                        {"body", e.body},
                        {"body_size", e.body_size},
                        {"status", e.status}});
    }
    return list;
}

void Journal::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // next_id_ keeps counting, so a late finish() for a cleared request cannot hit a newer entry.
    entries_.clear();
}

}  // namespace nimbrel::devservice
