// Winsock. SIO_TCP_INFO needs the Windows 10 (1703) declarations; older systems refuse the call at run time and
// the caller falls back to bytes sent.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/net.h"

namespace nimbrel::platform::net {

namespace {

// Winsock is started once per process and never cleaned up: sockets may live until the process ends.
bool started() {
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

std::string message(const char* what, int code) {
    return std::string(what) + ": " + std::system_category().message(code);
}

SOCKET sock(Handle h) {
    return static_cast<SOCKET>(h);
}

Failure failure_of(int code) {
    switch (code) {
        case WSAECONNREFUSED:
            return Failure::REFUSED;
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAENETDOWN:
        case WSAEHOSTDOWN:
            return Failure::UNREACHABLE;
        case WSAETIMEDOUT:
            return Failure::TIMED_OUT;
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return Failure::RESET;
        default:
            return Failure::OTHER;
    }
}

}  // namespace

std::vector<Address> resolve(const std::string& host, uint16_t port, std::string* error, Failure* kind) {
    if (!started()) {
        if (error) *error = "name resolution failed: Winsock did not start";
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        if (error) *error = "name resolution failed: " + std::system_category().message(rc);
        if (kind)
            *kind = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSATRY_AGAIN || rc == WSANO_RECOVERY
                        ? Failure::NAME_NOT_FOUND
                        : Failure::OTHER;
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
    unsigned char buf[16];
    return started() && (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1);
}

Handle open_stream(const Address& address, std::string* error) {
    if (!started()) {
        if (error) *error = "socket: Winsock did not start";
        return INVALID_HANDLE;
    }
    SOCKET s = WSASocketW(address.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        if (error) *error = message("socket", WSAGetLastError());
        return INVALID_HANDLE;
    }
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        if (error) *error = message("socket", WSAGetLastError());
        closesocket(s);
        return INVALID_HANDLE;
    }
    return static_cast<Handle>(s);
}

ConnectStart start_connect(Handle h, const Address& address, std::string* error, Failure* kind) {
    const auto* addr = reinterpret_cast<const sockaddr*>(address.bytes.data());
    if (::connect(sock(h), addr, static_cast<int>(address.bytes.size())) == 0) return ConnectStart::CONNECTED;
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return ConnectStart::PENDING;
    if (error) *error = message("connect", code);
    if (kind) *kind = failure_of(code);
    return ConnectStart::FAILED;
}

bool finish_connect(Handle h, std::string* error, Failure* kind) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(sock(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
    if (err != 0 && error) *error = message("connect", err);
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
    return rc > 0 ? ConnectWait::CONNECTED : ConnectWait::PENDING;
}

int wait_connects(const Handle* handles, size_t count, int timeout_ms, bool* ready) {
    std::vector<WSAPOLLFD> polls(count);
    for (size_t i = 0; i < count; ++i) {
        polls[i].fd = sock(handles[i]);
        polls[i].events = POLLWRNORM;
    }
    // Sliced as in wait_one, so a shutdown on another thread is noticed by the caller's loop.
    int rc = WSAPoll(polls.data(), static_cast<ULONG>(count),
                     timeout_ms < 0 ? WAKE_SLICE_MS : std::min(timeout_ms, WAKE_SLICE_MS));
    if (rc == SOCKET_ERROR) rc = -1;
    for (size_t i = 0; i < count; ++i)
        ready[i] = rc > 0 && polls[i].revents != 0;
    return rc;
}

void close(Handle h) {
    if (h != INVALID_HANDLE) closesocket(sock(h));
}

void shutdown_both(Handle h) {
    if (h != INVALID_HANDLE) ::shutdown(sock(h), SD_BOTH);
}

long recv_some(Handle h, void* buf, size_t len) {
    int n = ::recv(sock(h), static_cast<char*>(buf), static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

long send_some(Handle h, const void* buf, size_t len) {
    // Winsock raises no signal on a reset connection: the call just fails.
    int n = ::send(sock(h), static_cast<const char*>(buf), static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
    if (n > 0) return n;
    if (n == 0) return -2;
    return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

int wait_one(Handle h, bool for_write, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = sock(h);
    p.events = for_write ? POLLWRNORM : POLLRDNORM;
    // A shutdown(SD_BOTH) on another thread does not end WSAPoll (its peer's answer would, which a dead peer never
    // sends): waits are sliced so the caller's loop sees its shutdown flag.
    int rc = WSAPoll(&p, 1, timeout_ms < 0 ? WAKE_SLICE_MS : std::min(timeout_ms, WAKE_SLICE_MS));
    return rc == SOCKET_ERROR ? -1 : rc;
}

Handle listen_loopback(uint16_t port, int backlog, bool ipv6) {
    if (!started()) return INVALID_HANDLE;
    int family = ipv6 ? AF_INET6 : AF_INET;
    SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return INVALID_HANDLE;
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
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, backlog) != 0) {
        closesocket(s);
        return INVALID_HANDLE;
    }
    return static_cast<Handle>(s);
}

uint16_t local_port(Handle h) {
    sockaddr_storage addr{};
    int len = sizeof addr;
    if (::getsockname(sock(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

Handle accept_one(Handle listener) {
    SOCKET s = ::accept(sock(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? INVALID_HANDLE : static_cast<Handle>(s);
}

int set_receive_low_water(Handle, int) {
    // Winsock has no receive low-water mark: a wait wakes on any data.
    return 0;
}

std::optional<uint64_t> bytes_acked(Handle h) {
    // BytesOut counts what left, BytesInFlight what is not yet acknowledged. Systems without the call (and Wine)
    // refuse it; the caller then counts bytes sent.
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD got = 0;
    if (WSAIoctl(sock(h), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr, nullptr) != 0 ||
        got < sizeof info)
        return std::nullopt;
    return info.BytesOut >= info.BytesInFlight ? info.BytesOut - info.BytesInFlight : 0;
}

uint64_t bytes_queued(Handle h) {
    u_long n = 0;
    if (h == INVALID_HANDLE || ioctlsocket(sock(h), FIONREAD, &n) != 0) return 0;
    return n;
}

std::optional<SegmentCounts> segment_counts(Handle) {
    return std::nullopt;
}

}  // namespace nimbrel::platform::net
