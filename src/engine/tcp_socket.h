// TCP sockets of the measurement connections: deadlines, connect attempts and the shutdown rule, over the
// system's socket calls in src/platform (POSIX or Winsock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/transfer_failure.h"
#include "platform/net.h"

namespace nimbrel::engine {

using Deadline = std::chrono::steady_clock::time_point;

using SegmentCounts = platform::net::SegmentCounts;

Deadline deadline_after(double seconds);
bool is_ip_literal(const std::string& host);

// One socket handle, released exactly once: by the destructor of its owner. Other threads may only call
// `shutdown_both`, which breaks every blocked or later operation but never releases the handle, so the
// number can never be reused under a thread that still works on it.
class TcpSocket {
  public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves `host` (IPv4 and IPv6) and races its addresses as connect_to does; all of it within `timeout_s`.
    bool connect(const std::string& host, uint16_t port, double timeout_s, TransferFailure* failure);
    // Races the addresses in the given order (connect_race.h): one that never answers (a dual-stack server's
    // broken IPv6 side) costs the next one ATTEMPT_DELAY, not the whole time-out. The first to connect is kept.
    bool connect_to(const std::vector<platform::net::Address>& addresses, double timeout_s, TransferFailure* failure);
    // The address the socket connected to; nullopt before a connect succeeded.
    const std::optional<platform::net::Address>& connected_address() const { return connected_; }

    // Both directions, from any thread; idempotent. After it, `connect` and every wait fail.
    void shutdown_both();
    bool is_shut_down() const { return shut_.load(std::memory_order_acquire); }

    // Non-blocking transfers: >0 bytes moved, 0 orderly end (receive only), -1 would block, -2 failure.
    long recv_some(void* buf, size_t len);
    long send_some(const void* buf, size_t len);

    // Waits until the socket is readable (or writable); false on time-out, failure or shutdown.
    bool wait(bool for_write, Deadline deadline);
    bool wait_for(bool for_write, std::chrono::milliseconds at_most);

    // The receive low-water mark: waits for readability return once this many bytes are queued (or at the end of
    // the stream). Held lower while the receive window is too small for it (net::set_receive_low_water).
    void set_receive_low_water(int bytes);

    // Stream bytes the peer has acknowledged; nullopt where the system gives no such figure.
    std::optional<uint64_t> bytes_acked() const;
    // Received bytes no receive has taken yet; from any thread while the socket exists.
    uint64_t bytes_queued() const;
    // The kernel's segment counters; nullopt where the system gives none, which callers report as unknown.
    std::optional<SegmentCounts> segment_counts() const;

    platform::net::Handle handle() const { return fd_; }

  private:
    class Race;
    bool connect_until(const std::vector<platform::net::Address>& list, Deadline deadline, TransferFailure* failure);
    void release();

    std::mutex mu_;  // orders the attempts' handle creation against `shutdown_both`
    std::atomic<bool> shut_{false};
    platform::net::Handle fd_ = platform::net::INVALID_HANDLE;
    // The attempts of a connect in progress, one slot per address; written by the connecting thread under `mu_`.
    std::vector<platform::net::Handle> racing_;
    std::optional<platform::net::Address> connected_;
    int wanted_low_water_ = 1;
    int low_water_ = 1;
};

}  // namespace nimbrel::engine
