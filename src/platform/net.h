// The system's TCP socket calls, as the measurement engine needs them: non-blocking stream sockets, a wait for
// one socket, a two-way shutdown that wakes a wait on another thread, and the kernel's transfer figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::platform::net {

// A file descriptor or a Winsock SOCKET; INVALID_HANDLE when none.
using Handle = std::intptr_t;
inline constexpr Handle INVALID_HANDLE = -1;

// One resolved address, as the system's resolver gave it.
struct Address {
    int family = 0;
    std::vector<unsigned char> bytes;  // the socket address structure
};

// What kind of failure a look-up or connect met, so callers can say it in their own words; `error` keeps the
// system's.
enum class Failure { OTHER, NAME_NOT_FOUND, REFUSED, UNREACHABLE, TIMED_OUT, RESET };

// Every address of `host` (IPv4 and IPv6) in the resolver's order; empty with `error` set on failure.
std::vector<Address> resolve(const std::string& host, uint16_t port, std::string* error, Failure* kind = nullptr);
bool is_ip_literal(const std::string& host);

enum class Family { IPV4, IPV6, OTHER };
Family family_of(const Address& address);
// The numeric form ("192.0.2.1", "2001:db8::1"); empty for anything else.
std::string address_text(const Address& address);
// Both socket address structures keep the port in network order right after the two bytes of the family, on
// every system, so one look-up serves every port of a host.
inline void set_port(Address& address, uint16_t port) {
    if (address.bytes.size() < 4) return;
    address.bytes[2] = static_cast<unsigned char>(port >> 8);
    address.bytes[3] = static_cast<unsigned char>(port & 0xFF);
}

// A non-blocking stream socket for the address's family, not inherited by child processes.
Handle open_stream(const Address& address, std::string* error);
enum class ConnectStart { CONNECTED, PENDING, FAILED };
ConnectStart start_connect(Handle h, const Address& address, std::string* error, Failure* kind = nullptr);
// After a pending connect made the socket writable: true when it connected, else why not.
bool finish_connect(Handle h, std::string* error, Failure* kind = nullptr);
// Waits at most `timeout_ms` for a pending connect and says how it stands. The socket's pending error is read
// after every wait, answered or not: WSAPoll before Windows 10 2004 never reports a failed connect, so a refused
// one would otherwise wait out its whole deadline.
enum class ConnectWait { CONNECTED, FAILED, PENDING, WAIT_BROKEN };
ConnectWait wait_connect(Handle h, int timeout_ms, std::string* error, Failure* kind = nullptr);
// Waits at most `timeout_ms` for any of `count` pending connects; `ready[i]` tells which were reported (written,
// connected or failed: finish_connect tells). >0 some were, 0 none, <0 the wait itself failed. As with
// wait_connect, callers read each socket's pending error after every wait, reported or not.
int wait_connects(const Handle* handles, size_t count, int timeout_ms, bool* ready);
void close(Handle h);
// Both directions; a wait on another thread returns.
void shutdown_both(Handle h);

// >0 bytes moved, 0 orderly end (receive only), -1 would block, -2 failure. Never raises a signal.
long recv_some(Handle h, void* buf, size_t len);
long send_some(Handle h, const void* buf, size_t len);

// Waits for readability (or writability) at most `timeout_ms`: >0 ready (or failed, for the next call to
// tell), 0 time-out or interrupted, <0 the wait itself failed. Where a shutdown on another thread does not wake
// the system's wait (Winsock), the wait returns 0 early, within WAKE_SLICE_MS, so callers that loop to their
// deadline and check their own shutdown flag notice it.
inline constexpr int WAKE_SLICE_MS = 50;
int wait_one(Handle h, bool for_write, int timeout_ms);

// Sets the receive low-water mark to at most `bytes` and returns the mark in force, kept within a quarter of the
// receive window (a mark the window cannot hold is met only when the window closes, and then every round trip
// waits for the reader's window update: half the speed, and the window stops growing). 0 where the system has no
// such option (Windows), which callers treat as "wake on any data".
int set_receive_low_water(Handle h, int bytes);

// Stream bytes the peer has acknowledged; nullopt where the system gives no such figure for this socket.
std::optional<uint64_t> bytes_acked(Handle h);
// Received bytes the system holds that no receive has taken yet; 0 when it cannot tell.
uint64_t bytes_queued(Handle h);

// A listening stream socket on 127.0.0.1, or ::1 (port 0: the system picks one); INVALID_HANDLE on failure (also
// where the system has no IPv6 loopback). Blocking accepts; for local servers of tests and benchmarks.
Handle listen_loopback(uint16_t port, int backlog = 64, bool ipv6 = false);
// The local port a socket is bound to; 0 when unknown.
uint16_t local_port(Handle h);
// The next connection of a listening socket; INVALID_HANDLE on failure.
Handle accept_one(Handle listener);

// Segments sent so far, and how many of those were sends of data already sent once.
struct SegmentCounts {
    uint64_t sent = 0;
    uint64_t retransmitted = 0;
};
// nullopt where the system counts no segments (Windows reports bytes only).
std::optional<SegmentCounts> segment_counts(Handle h);

}  // namespace nimbrel::platform::net
