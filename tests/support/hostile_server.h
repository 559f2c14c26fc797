#pragma once

// A TLS server on loopback that answers each request the way a test says, however malformed, slow or endless
// that is: the stand-in for a broken or hostile web service or measurement server.
//
//   HostileServer server([](const HostileRequest& r) { return HostileAnswer::json(200, R"({"error":"x"})"); });
//   setenv("NBL_CA_BUNDLE", server.ca_path().c_str(), 1);   // its certificate is signed by a CA of its own
//   ... talk to server.base_url() ...
//
// One request per connection ("Connection: close") unless an answer keeps the connection open for the next;
// the destructor breaks every transfer still running.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
struct ssl_st;

namespace nimbrel::test_support {

struct HostileRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    uint64_t body_size = 0;  // body bytes read, also when they are not kept
    int connection = 0;      // the connection's number, in the order they were accepted
    int index = 0;           // the request's place on its connection, from 0

    std::string path() const { return target.substr(0, target.find('?')); }
};

struct HostileAnswer {
    std::string head;  // status line and headers with the closing blank line, sent at once
    std::string body;  // sent after the head; `drip_bytes` at a time, `drip_interval` apart, when dripping
    size_t drip_bytes = 0;
    std::chrono::milliseconds drip_interval{1000};
    bool endless = false;    // after the body, bytes without end until the client goes away
    bool keep_open = false;  // after the answer, read the next request on the same connection

    // A complete answer with Content-Length.
    static HostileAnswer json(int status, std::string body, const std::string& extra_headers = "");
    // Status and headers only (a redirect, say); "Content-Length: 0" is added.
    static HostileAnswer headers(int status, const std::string& extra_headers);
};

struct HostileServerOptions {
    // The certificate names other.example instead of 127.0.0.1 and localhost.
    bool wrong_name = false;
    // Connections are closed as soon as the TLS handshake begins.
    bool close_in_handshake = false;
    // The receive buffer of the server's connections (SO_RCVBUF, so also the window it offers); 0: the system's.
    int receive_buffer = 0;
    // Request bodies are read and counted but not kept: for clients that send many large ones.
    bool drop_bodies = false;
};

class HostileServer {
  public:
    using Handler = std::function<HostileAnswer(const HostileRequest&)>;

    explicit HostileServer(Handler handler, HostileServerOptions options = {});
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // PEM of the CA that signed the server's certificate.
    const std::filesystem::path& ca_path() const { return ca_path_; }
    std::vector<HostileRequest> requests() const;
    // Waits until no connection is open, at most `limit`; false when some still are.
    bool wait_idle(std::chrono::milliseconds limit);

  private:
    void accept_loop();
    void serve(int fd, int connection);
    // Reads the request whose head is at the front of `data` and answers it; true when the connection stays open.
    bool exchange(ssl_st* ssl, std::string& data, int connection, int index);
    // Sleeps up to `d`; false when the server is stopping.
    bool pause(std::chrono::milliseconds d);

    Handler handler_;
    HostileServerOptions options_;
    std::filesystem::path dir_;
    std::filesystem::path ca_path_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::condition_variable stop_cv_;
    std::condition_variable idle_cv_;
    int accepted_ = 0;
    std::vector<int> open_fds_;
    std::vector<std::thread> connections_;
    std::vector<HostileRequest> requests_;
    std::thread acceptor_;
};

}  // namespace nimbrel::test_support
