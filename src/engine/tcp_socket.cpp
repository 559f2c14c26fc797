#include "engine/tcp_socket.h"

namespace nimbrel::engine {

namespace net = platform::net;

Deadline deadline_after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool is_ip_literal(const std::string& host) {
    return net::is_ip_literal(host);
}

TcpSocket::~TcpSocket() {
    release();
}

void TcpSocket::release() {
    net::close(fd_);
    fd_ = net::INVALID_HANDLE;
}

bool TcpSocket::connect(const std::string& host, uint16_t port, double timeout_s, std::string* error) {
    Deadline deadline = deadline_after(timeout_s);
    std::vector<net::Address> list = net::resolve(host, port, error);
    if (list.empty()) return false;
    for (const net::Address& address : list) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (error) *error = "connection timed out";
            return false;
        }
        if (connect_one(address, deadline, error)) return true;
    }
    return false;
}

bool TcpSocket::connect_one(const net::Address& address, Deadline deadline, std::string* error) {
    {
        // Under the lock, so a concurrent `shutdown_both` either precedes the attempt (seen here) or finds a
        // socket already connecting, which it aborts.
        std::lock_guard lock(mu_);
        if (shut_) {
            if (error) *error = "connection shut down";
            return false;
        }
        release();
        fd_ = net::open_stream(address, error);
        if (fd_ == net::INVALID_HANDLE) return false;
        switch (net::start_connect(fd_, address, error)) {
            case net::ConnectStart::CONNECTED:
                return true;
            case net::ConnectStart::FAILED:
                return false;
            case net::ConnectStart::PENDING:
                break;
        }
    }
    if (!wait(true, deadline)) {
        if (error) *error = shut_ ? "connection shut down" : "connection timed out";
        return false;
    }
    if (!net::finish_connect(fd_, error)) return false;
    if (shut_) {
        if (error) *error = "connection shut down";
        return false;
    }
    return true;
}

void TcpSocket::shutdown_both() {
    std::lock_guard lock(mu_);
    shut_.store(true, std::memory_order_release);
    net::shutdown_both(fd_);
}

long TcpSocket::recv_some(void* buf, size_t len) {
    return net::recv_some(fd_, buf, len);
}

long TcpSocket::send_some(const void* buf, size_t len) {
    return net::send_some(fd_, buf, len);
}

bool TcpSocket::wait(bool for_write, Deadline deadline) {
    for (;;) {
        if (shut_.load(std::memory_order_acquire)) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        int rc = net::wait_one(fd_, for_write, static_cast<int>(left.count()) + 1);
        if (shut_.load(std::memory_order_acquire)) return false;
        if (rc > 0) return true;
        if (rc < 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

bool TcpSocket::wait_for(bool for_write, std::chrono::milliseconds at_most) {
    return wait(for_write, std::chrono::steady_clock::now() + at_most);
}

void TcpSocket::set_receive_low_water(int bytes) {
    // A mark held below the request by a small receive window is asked again at each wait, as the window grows.
    if ((bytes == wanted_low_water_ && low_water_ == bytes) || fd_ == net::INVALID_HANDLE) return;
    if (int mark = net::set_receive_low_water(fd_, bytes); mark > 0) {
        wanted_low_water_ = bytes;
        low_water_ = mark;
    }
}

std::optional<uint64_t> TcpSocket::bytes_acked() const {
    if (fd_ == net::INVALID_HANDLE) return std::nullopt;
    return net::bytes_acked(fd_);
}

std::optional<SegmentCounts> TcpSocket::segment_counts() const {
    if (fd_ == net::INVALID_HANDLE) return std::nullopt;
    return net::segment_counts(fd_);
}

}  // namespace nimbrel::engine
