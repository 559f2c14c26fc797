#include "engine/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace nimbrel::engine {

Deadline deadline_after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

TcpSocket::~TcpSocket() {
    release();
}

void TcpSocket::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TcpSocket::connect(const std::string& host, uint16_t port, double timeout_s, std::string* error) {
    Deadline deadline = deadline_after(timeout_s);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        if (error) *error = std::string("name resolution failed: ") + ::gai_strerror(rc);
        return false;
    }
    bool ok = false;
    for (addrinfo* ai = list; ai && !ok; ai = ai->ai_next) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (error) *error = "connection timed out";
            break;
        }
        ok = connect_one(ai->ai_addr, ai->ai_addrlen, ai->ai_family, deadline, error);
    }
    ::freeaddrinfo(list);
    return ok;
}

bool TcpSocket::connect_one(const void* addr, unsigned addr_len, int family, Deadline deadline, std::string* error) {
    {
        // Under the lock, so a concurrent `shutdown_both` either precedes the attempt (seen here) or finds a
        // socket already connecting, which it aborts.
        std::lock_guard lock(mu_);
        if (shut_) {
            if (error) *error = "connection shut down";
            return false;
        }
        release();
        fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            if (error) *error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        if (::connect(fd_, static_cast<const sockaddr*>(addr), addr_len) == 0) return true;
        if (errno != EINPROGRESS) {
            if (error) *error = std::string("connect: ") + std::strerror(errno);
            return false;
        }
    }
    if (!wait(true, deadline)) {
        if (error) *error = shut_ ? "connection shut down" : "connection timed out";
        return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
        if (error) *error = std::string("connect: ") + std::strerror(err);
        return false;
    }
    if (shut_) {
        if (error) *error = "connection shut down";
        return false;
    }
    return true;
}

void TcpSocket::shutdown_both() {
    std::lock_guard lock(mu_);
    shut_.store(true, std::memory_order_release);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

long TcpSocket::recv_some(void* buf, size_t len) {
    for (;;) {
        ssize_t n = ::recv(fd_, buf, len, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

long TcpSocket::send_some(const void* buf, size_t len) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that reset the connection must fail this call, not kill the process.
        ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
        if (n > 0) return static_cast<long>(n);
        if (n == 0) return -2;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

bool TcpSocket::wait(bool for_write, Deadline deadline) {
    for (;;) {
        if (shut_.load(std::memory_order_acquire)) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (rc < 0 && errno == EINTR) continue;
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
    if (bytes == low_water_ || fd_ < 0) return;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) low_water_ = bytes;
}

std::optional<uint64_t> TcpSocket::bytes_acked() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return info.tcpi_bytes_acked;
}

std::optional<SegmentCounts> TcpSocket::segment_counts() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    if (len < offsetof(tcp_info, tcpi_segs_out) + sizeof info.tcpi_segs_out) return std::nullopt;
    return SegmentCounts{info.tcpi_segs_out, info.tcpi_total_retrans};
}

}  // namespace nimbrel::engine
