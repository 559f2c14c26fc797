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
    // A connection while it streams a successful answer's body, and only then: heads, error answers and what
    // arrives between requests are no measured bytes. The scope ends before the connection goes.
    class Counted {
      public:
        Counted(ReceiveBacklog& backlog, const Connection& conn) : backlog_(backlog), conn_(&conn) {
            backlog_.attach(conn_);
        }
        ~Counted() { backlog_.detach(conn_); }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;

      private:
        ReceiveBacklog& backlog_;
        const Connection* conn_;
    };

    uint64_t waiting() const;

  private:
    void attach(const Connection* conn);
    void detach(const Connection* conn);

    mutable std::mutex mu_;
    std::vector<const Connection*> open_;
};

}  // namespace nimbrel::engine
