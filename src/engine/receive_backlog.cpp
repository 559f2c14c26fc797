/*
 * Adds up the unread bytes of the registered connections. The lock is held through the whole sum,
 * so a detach waits for it and no connection is removed while it is being read.
 */
#include "engine/receive_backlog.h"

#include <algorithm>

#include "engine/connection.h"

namespace nimbrel::engine {

void ReceiveBacklog::attach(const Connection* conn) {
    std::lock_guard lock(mu_);
    open_.push_back(conn);
}

void ReceiveBacklog::detach(const Connection* conn) {
    std::lock_guard lock(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), conn), open_.end());
}

uint64_t ReceiveBacklog::waiting() const {
    std::lock_guard lock(mu_);
    uint64_t sum = 0;
    for (const Connection* conn : open_)
        sum += conn->bytes_waiting();
    return sum;
}

}  // namespace nimbrel::engine
