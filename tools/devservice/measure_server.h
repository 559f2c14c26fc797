#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_table.h"
#include "measure_connection.h"
#include "service_context.h"

namespace nimbrel::devservice {

// One measurement port: a small blocking HTTP/1.1 server over TLS with one thread per connection, serving the
// download resource (garbage.php?ckSize=N: N MiB of random bytes), the upload and ping resource (empty.php: any
// body read and discarded, 200 with an empty body) and "/" (a short text).
class MeasureServer {
  public:
    static constexpr size_t kBlock = 1 << 20;
    static constexpr int kMaxConnections = 512;
    static constexpr int kDefaultChunks = 4;
    static constexpr int kMaxChunks = 1024;

    // `random` is the shared block source (at least 2 MiB); `tls` may be null for plain TCP.
    MeasureServer(ServiceContext& ctx, SSL_CTX* tls, const std::vector<char>& random);
    ~MeasureServer();

    // Binds 127.0.0.1:port (0: any free port); returns the port, or -1 with `error`.
    int bind(int port, std::string& error);
    void start();
    // Closes the listener and every open connection, then waits (bounded) for the connection threads.
    void stop();

  private:
    void accept_loop();
    void serve(int fd);
    // Handles one request; false when the connection must end.
    bool handle(MeasureConnection& conn, const RequestHead& head);
    bool send_download(MeasureConnection& conn, const RequestHead& head, const std::optional<Fault>& fault,
                       uint64_t& sent);
    bool send_simple(MeasureConnection& conn, int status, const std::string& content_type, const std::string& body,
                     bool keep_alive, const HeaderList& extra = {});
    bool pause(int ms) const;

    ServiceContext& ctx_;
    SSL_CTX* tls_;
    const std::vector<char>& random_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread accept_thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable idle_;
    std::set<int> open_fds_;
    int active_ = 0;
};

}  // namespace nimbrel::devservice
