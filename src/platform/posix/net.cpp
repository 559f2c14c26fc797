/*
 * Implements the socket calls on Linux over plain descriptors, turning errno into Failure kinds
 * and return codes that callers can act on. An outgoing connection runs from resolve through
 * open_stream and start_connect; a pending one is then followed by wait_connect, or by
 * wait_connects with finish_connect for several at once. Acknowledged bytes, segment counts and
 * the low-water mark share one TCP_INFO reader, which checks how much of the structure the kernel
 * filled. No state is kept here, and an open handle is the caller's to close.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nimbrel::platform::net {

namespace {

Failure failure_of(int err) {
    switch (err) {
        case ECONNREFUSED:
            return Failure::REFUSED;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
            return Failure::UNREACHABLE;
        case ETIMEDOUT:
            return Failure::TIMED_OUT;
        case ECONNRESET:
        case ECONNABORTED:
            return Failure::RESET;
        default:
            return Failure::OTHER;
    }
}

}  // namespace

std::vector<Address> resolve(const std::string& host, uint16_t port, std::string* error, Failure* kind) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type is asked for, because otherwise getaddrinfo lists an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        if (error) *error = std::string("name resolution failed: ") + ::gai_strerror(rc);
        // A temporary resolver failure (EAI_AGAIN) is reported as NAME_NOT_FOUND too, so that kind
        // does not prove the name is missing.
        if (kind)
            *kind = rc == EAI_NONAME || rc == EAI_AGAIN || rc == EAI_FAIL ? Failure::NAME_NOT_FOUND : Failure::OTHER;
        return {};
    }
    std::vector<Address> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        const auto* p = reinterpret_cast<const unsigned char*>(ai->ai_addr);
        out.push_back({ai->ai_family, std::vector<unsigned char>(p, p + ai->ai_addrlen)});
    }
    ::freeaddrinfo(list);
    return out;
}

bool is_ip_literal(const std::string& host) {
    // Sixteen bytes hold either binary form: 4 for IPv4, 16 for IPv6.
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Handle open_stream(const Address& address, std::string* error) {
    int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && error) *error = std::string("socket: ") + std::strerror(errno);
    return fd < 0 ? INVALID_HANDLE : fd;
}

ConnectStart start_connect(Handle h, const Address& address, std::string* error, Failure* kind) {
    const auto* addr = reinterpret_cast<const sockaddr*>(address.bytes.data());
    if (::connect(static_cast<int>(h), addr, static_cast<socklen_t>(address.bytes.size())) == 0)
        return ConnectStart::CONNECTED;
    // The usual outcome for a non-blocking socket: the handshake goes on and the socket turns
    // writable when it is over.
    if (errno == EINPROGRESS) return ConnectStart::PENDING;
    if (error) *error = std::string("connect: ") + std::strerror(errno);
    if (kind) *kind = failure_of(errno);
    return ConnectStart::FAILED;
}

bool finish_connect(Handle h, std::string* error, Failure* kind) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR hands over the pending error; when getsockopt itself fails, its errno takes that
    // place, so the result is still a failure.
    if (::getsockopt(static_cast<int>(h), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0 && error) *error = std::string("connect: ") + std::strerror(err);
    if (err != 0 && kind) *kind = failure_of(err);
    return err == 0;
}

ConnectWait wait_connect(Handle h, int timeout_ms, std::string* error, Failure* kind) {
    const int rc = wait_one(h, true, timeout_ms);
    if (rc < 0) {
        if (error) *error = "wait for connect failed";
        return ConnectWait::WAIT_BROKEN;
    }
    // Reading the pending error clears it, so it is read once here and kept: a failed connect is told by it
    // whether or not the wait reported the socket.
    if (!finish_connect(h, error, kind)) return ConnectWait::FAILED;
    // No error and no report means the handshake is still going: rc 0 gives PENDING, rc 1 gives
    // CONNECTED.
    return rc > 0 ? ConnectWait::CONNECTED : ConnectWait::PENDING;
}

int wait_connects(const Handle* handles, size_t count, int timeout_ms, bool* ready) {
    std::vector<pollfd> polls(count);
    for (size_t i = 0; i < count; ++i)
        polls[i] = {static_cast<int>(handles[i]), POLLOUT, 0};
    int rc = ::poll(polls.data(), static_cast<nfds_t>(count), timeout_ms);
    // An interrupted wait counts as a time-out, which also leaves the ready flags below false.
    if (rc < 0 && errno == EINTR) rc = 0;
    // Whatever event poll returns counts, POLLERR and POLLHUP included, so failed connects are
    // marked ready too.
    for (size_t i = 0; i < count; ++i)
        ready[i] = rc > 0 && polls[i].revents != 0;
    return rc;
}

void close(Handle h) {
    if (h != INVALID_HANDLE) ::close(static_cast<int>(h));
}

// Leaves the descriptor open, so this call does not free its number for reuse while another thread
// still waits on it; close is a separate step.
void shutdown_both(Handle h) {
    if (h != INVALID_HANDLE) ::shutdown(static_cast<int>(h), SHUT_RDWR);
}

long recv_some(Handle h, void* buf, size_t len) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(h), buf, len, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

long send_some(Handle h, const void* buf, size_t len) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that reset the connection must fail this call, not kill the process.
        ssize_t n = ::send(static_cast<int>(h), buf, len, MSG_NOSIGNAL);
        if (n > 0) return static_cast<long>(n);
        // Zero is no progress for a sender, so it is reported as a failure; a call with `len` 0
        // ends here as well.
        if (n == 0) return -2;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

int wait_one(Handle h, bool for_write, int timeout_ms) {
    pollfd p{static_cast<int>(h), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) return 0;
    return rc;
}

Handle listen_loopback(uint16_t port, int backlog, bool ipv6) {
    int family = ipv6 ? AF_INET6 : AF_INET;
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return INVALID_HANDLE;
    // sockaddr_storage is large and aligned enough for both families; `len` records the size of
    // the one filled in.
    sockaddr_storage addr{};
    int len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return INVALID_HANDLE;
    }
    return fd;
}

// After a bind to port 0, this tells the number the system picked.
uint16_t local_port(Handle h) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(static_cast<int>(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

Handle accept_one(Handle listener) {
    for (;;) {
        int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EINTR) return INVALID_HANDLE;
    }
}

namespace {

// The kernel's TCP figures for the socket, when they reach at least `end` bytes (older kernels fill fewer).
std::optional<tcp_info> tcp_figures(Handle h, size_t end) {
    tcp_info info{};
    socklen_t len = sizeof info;
    // The kernel sets `len` to the bytes it filled. If a caller needs a field ending at byte 128
    // and only 104 were filled, it gets nullopt instead of a zero that looks like a real figure.
    if (h == INVALID_HANDLE || ::getsockopt(static_cast<int>(h), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < end)
        return std::nullopt;
    return info;
}

}  // namespace

int set_receive_low_water(Handle h, int bytes) {
    // Zero and negative requests become 1, which wakes on any data.
    int mark = std::max(bytes, 1);
    if (mark > 1) {
        // With tcpi_rcv_ssthresh at 65536 and 100000 bytes asked, the quarter, 16384, becomes the
        // mark; a request for 8000 stays 8000. The lower bound of 1 matters when the threshold is
        // under 4. Without the figure the mark stays as asked.
        if (auto info = tcp_figures(h, offsetof(tcp_info, tcpi_rcv_ssthresh) + sizeof(tcp_info::tcpi_rcv_ssthresh)))
            mark = static_cast<int>(std::clamp<int64_t>(info->tcpi_rcv_ssthresh / 4, 1, mark));
    }
    return ::setsockopt(static_cast<int>(h), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0 ? mark : 0;
}

std::optional<uint64_t> bytes_acked(Handle h) {
    auto info = tcp_figures(h, offsetof(tcp_info, tcpi_bytes_acked) + sizeof(tcp_info::tcpi_bytes_acked));
    if (!info) return std::nullopt;
    return info->tcpi_bytes_acked;
}

uint64_t bytes_queued(Handle h) {
    int n = 0;
    if (h == INVALID_HANDLE || ::ioctl(static_cast<int>(h), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<uint64_t>(n);
}

std::optional<SegmentCounts> segment_counts(Handle h) {
    // tcpi_total_retrans lies before tcpi_segs_out in the structure, so checking the end of the
    // later field covers both.
    auto info = tcp_figures(h, offsetof(tcp_info, tcpi_segs_out) + sizeof(tcp_info::tcpi_segs_out));
    if (!info) return std::nullopt;
    return SegmentCounts{info->tcpi_segs_out, info->tcpi_total_retrans};
}

}  // namespace nimbrel::platform::net
