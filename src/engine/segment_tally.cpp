/*
 * Keeps one running total over connections that come and go. An open socket is read live for each
 * snapshot; detach reads it a last time into the closed total and drops it under the same lock, so
 * no snapshot falls between the two steps.
 */
#include "engine/segment_tally.h"

#include <algorithm>

#include "engine/tcp_socket.h"

namespace nimbrel::engine {

void SegmentTally::add(Snapshot& sum, const TcpSocket* socket) {
    if (auto counts = socket->segment_counts()) {
        sum.sent += counts->sent;
        sum.retransmitted += counts->retransmitted;
    } else {
        // Once set in the closed total this stays, so every later snapshot is unknown too.
        sum.known = false;
    }
}

void SegmentTally::attach(const TcpSocket* socket) {
    std::lock_guard lock(mu_);
    open_.push_back(socket);
}

void SegmentTally::detach(const TcpSocket* socket) {
    std::lock_guard lock(mu_);
    auto it = std::find(open_.begin(), open_.end(), socket);
    if (it == open_.end()) return;
    add(closed_, socket);
    open_.erase(it);
}

SegmentTally::Snapshot SegmentTally::snapshot() const {
    std::lock_guard lock(mu_);
    Snapshot sum = closed_;
    for (const TcpSocket* socket : open_)
        add(sum, socket);
    return sum;
}

std::optional<double> retransmitted_share(const SegmentTally::Snapshot& from, const SegmentTally::Snapshot& to) {
    // With 1000 sent and 10 retransmitted before, 3000 and 50 after, the share is 40 / 2000 =
    // 0.02.
    if (!from.known || !to.known || to.sent <= from.sent) return std::nullopt;
    uint64_t retransmitted = to.retransmitted > from.retransmitted ? to.retransmitted - from.retransmitted : 0;
    return static_cast<double>(retransmitted) / static_cast<double>(to.sent - from.sent);
}

}  // namespace nimbrel::engine
