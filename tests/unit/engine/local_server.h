// A loopback TCP server for engine unit tests: accepts every connection and, when a request head arrives,
// answers it with a fixed response and closes. Connections that send nothing (latency probes) are just closed.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/net.h"

namespace nimbrel::testing {

class LocalServer {
  public:
    explicit LocalServer(std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
                         bool ipv6 = false, uint16_t port = 0)
        : response_(std::move(response)) {
        fd_ = platform::net::listen_loopback(port, 64, ipv6);
        port_ = fd_ == platform::net::INVALID_HANDLE ? 0 : platform::net::local_port(fd_);
        if (port_) thread_ = std::thread([this] { serve(); });
    }
    // On ::1 (`port` 0: any); listening() is false where the system has no IPv6 loopback or the port is taken.
    static std::unique_ptr<LocalServer> ipv6(uint16_t port = 0) {
        return std::make_unique<LocalServer>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
                                             true, port);
    }
    bool listening() const { return port_ != 0; }
    ~LocalServer() {
        stop_ = true;
        platform::net::shutdown_both(fd_);
        if (thread_.joinable()) thread_.join();
        platform::net::close(fd_);
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

  private:
    void serve() {
        namespace net = platform::net;
        while (!stop_) {
            if (net::wait_one(fd_, false, 100) <= 0 || stop_) continue;
            net::Handle c = net::accept_one(fd_);
            if (c == net::INVALID_HANDLE) continue;
            char buf[4096];
            // The accepted socket blocks: the wait bounds how long a silent client is given.
            if (net::wait_one(c, false, 200) > 0 && net::recv_some(c, buf, sizeof buf) > 0) {
                ++requests_;
                net::send_some(c, response_.data(), response_.size());
            }
            net::close(c);
        }
    }

    std::string response_;
    platform::net::Handle fd_ = platform::net::INVALID_HANDLE;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A loopback port with nothing listening on it: connections are refused at once.
inline int closed_port() {
    platform::net::Handle fd = platform::net::listen_loopback(0, 1);
    int port = platform::net::local_port(fd);
    platform::net::close(fd);
    return port;
}

}  // namespace nimbrel::testing
