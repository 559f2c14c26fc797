// Segment counters summed over the transfer connections of a phase, open and closed alike, so that two
// snapshots bracket exactly what was sent between them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace nimbrel::engine {

class TcpSocket;

class SegmentTally {
  public:
    struct Snapshot {
        uint64_t sent = 0;
        uint64_t retransmitted = 0;
        bool known = true;  // false once any connection gave no counters
    };

    // A connected socket; it must be detached before it is destroyed.
    void attach(const TcpSocket* socket);
    // Folds the socket's final counters in; nothing for a socket that was never attached.
    void detach(const TcpSocket* socket);
    Snapshot snapshot() const;

  private:
    static void add(Snapshot& sum, const TcpSocket* socket);

    mutable std::mutex mu_;
    std::vector<const TcpSocket*> open_;
    Snapshot closed_;
};

// Share of the segments sent between two snapshots that were retransmissions; nullopt when unknown or when
// nothing was sent.
std::optional<double> retransmitted_share(const SegmentTally::Snapshot& from, const SegmentTally::Snapshot& to);

}  // namespace nimbrel::engine
