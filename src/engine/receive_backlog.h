// What the download connections of a phase have received and their workers not yet counted. A worker counts a
// TLS record only once it has fully arrived and been read, so a slow connection's count trails the wire by up to
// a record; the measuring window's two edges add this backlog, counting what had arrived by then as a receiver
// that reads at once would.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace nimbrel::engine {

class Connection;

class ReceiveBacklog {
  public:
    // A connection must be detached before it is destroyed.
    void attach(const Connection* conn);
    void detach(const Connection* conn);
    uint64_t waiting() const;

  private:
    mutable std::mutex mu_;
    std::vector<const Connection*> open_;
};

}  // namespace nimbrel::engine
