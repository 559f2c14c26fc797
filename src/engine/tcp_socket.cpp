/*
 * Opens a TCP connection by racing attempts to a host's addresses, then moves bytes and waits on
 * the winning socket. Both public connects end in `connect_until`, which hands a `Race` to
 * `race_connects`; the attempts' handles stay in `racing_` until one moves to `fd_` and the rest
 * are closed. Another thread may call `shutdown_both` at any moment: `mu_` guards the handles
 * against it, and `shut_` tells the connecting or waiting thread to give up. Nothing here clears
 * `shut_`, so a socket once shut down refuses later connects as interrupted.
 */
#include "engine/tcp_socket.h"

#include <algorithm>
#include <memory>

#include "engine/connect_race.h"
#include "engine/resolver_cache.h"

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

// Takes no lock itself, because `connect_until` calls it with `mu_` already held. Resetting `fd_`
// keeps a second call from closing a handle number the system may have reused.
void TcpSocket::release() {
    net::close(fd_);
    fd_ = net::INVALID_HANDLE;
}

namespace {

// `otherwise` is the answer for OTHER and for a kind the switch doesn't list.
FailureCode code_of(net::Failure kind, FailureCode otherwise) {
    switch (kind) {
        case net::Failure::NAME_NOT_FOUND:
            return FailureCode::name_not_found;
        case net::Failure::REFUSED:
            return FailureCode::connection_refused;
        case net::Failure::UNREACHABLE:
            return FailureCode::unreachable;
        case net::Failure::TIMED_OUT:
            return FailureCode::connect_timed_out;
        case net::Failure::RESET:
            return FailureCode::connection_reset;
        case net::Failure::OTHER:
            break;
    }
    return otherwise;
}

void fail(TransferFailure* failure, FailureCode code, std::string detail) {
    if (failure) *failure = {code, std::move(detail)};
}

}  // namespace

bool TcpSocket::connect(const std::string& host, uint16_t port, double timeout_s, TransferFailure* failure) {
    // The clock starts before the lookup, so resolving uses up part of the timeout: with 5 s
    // allowed and 2 s spent on the lookup, 3 s remain for the race.
    const Deadline deadline = deadline_after(timeout_s);
    ResolverCache once;
    ResolverCache::Lookup lookup = once.addresses(host, port);
    if (lookup.addresses.empty()) {
        if (failure) *failure = lookup.failure;
        return false;
    }
    return connect_until(lookup.addresses, deadline, failure);
}

bool TcpSocket::connect_to(const std::vector<net::Address>& addresses, double timeout_s, TransferFailure* failure) {
    if (addresses.empty()) {
        fail(failure, FailureCode::name_not_found, "no address to connect to");
        return false;
    }
    return connect_until(addresses, deadline_after(timeout_s), failure);
}

// The real attempts of a race: one non-blocking socket per started address, in `racing_`.
class TcpSocket::Race : public RaceAttempts {
  public:
    Race(TcpSocket& socket, const std::vector<net::Address>& list) : s_(socket), list_(list) {}

    Time now() override { return std::chrono::steady_clock::now(); }

    State start(size_t index) override {
        std::string error;
        net::Failure kind = net::Failure::OTHER;
        // Under the lock, so a concurrent `shutdown_both` either precedes the attempt (seen here) or finds a
        // socket already connecting, which it aborts.
        std::lock_guard lock(s_.mu_);
        if (s_.shut_) {
            last_ = {FailureCode::interrupted, "connection shut down"};
            return State::FAILED;
        }
        net::Handle h = net::open_stream(list_[index], &error);
        if (h == net::INVALID_HANDLE) {
            last_ = {FailureCode::other, error};
            return State::FAILED;
        }
        switch (net::start_connect(h, list_[index], &error, &kind)) {
            case net::ConnectStart::CONNECTED:
                // Stored even though it's already connected, since `connect_until` picks the
                // winner out of `racing_` by its index.
                s_.racing_[index] = h;
                return State::CONNECTED;
            case net::ConnectStart::FAILED:
                // The slot was never filled, so this handle has to be closed here; `wait` skips
                // the empty slot.
                net::close(h);
                last_ = {code_of(kind, FailureCode::other), error};
                return State::FAILED;
            case net::ConnectStart::PENDING:
                break;
        }
        s_.racing_[index] = h;
        return State::PENDING;
    }

    bool wait(Time until, std::vector<std::pair<size_t, State>>& ended) override {
        // Maps a position in the packed `handles` back to its address index: with slot 0 empty and
        // slots 1 and 2 pending, `which` is {1, 2}, so `handles[1]` belongs to address 2.
        std::vector<size_t> which;
        std::vector<net::Handle> handles;
        for (size_t i = 0; i < s_.racing_.size(); ++i) {
            if (s_.racing_[i] == net::INVALID_HANDLE) continue;
            which.push_back(i);
            handles.push_back(s_.racing_[i]);
        }
        // Rounded up so that 0.4 ms left waits 1 ms instead of polling with zero; a moment already
        // past is clamped to 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now());
        std::unique_ptr<bool[]> ready(new bool[handles.size()]());
        const int rc = net::wait_connects(handles.data(), handles.size(),
                                          static_cast<int>(std::max<long long>(left.count(), 0)), ready.get());
        // Checked before the sockets are read, as a shutdown makes the attempts fail too and their
        // errors would hide the real cause.
        if (s_.shut_.load(std::memory_order_acquire)) {
            last_ = {FailureCode::interrupted, "connection shut down"};
            return false;
        }
        if (rc < 0) {
            last_ = {FailureCode::other, "wait for connect failed"};
            return false;
        }
        for (size_t k = 0; k < handles.size(); ++k) {
            std::string error;
            net::Failure kind = net::Failure::OTHER;
            // Read whether or not the wait reported the socket (see net::wait_connect).
            if (!net::finish_connect(handles[k], &error, &kind)) {
                last_ = {code_of(kind, FailureCode::other), error};
                abandon(which[k]);
                ended.emplace_back(which[k], State::FAILED);
            } else if (ready[k]) {
                // A socket with no error that the wait didn't report is still connecting: it stays
                // in `racing_` and out of `ended`.
                ended.emplace_back(which[k], State::CONNECTED);
            }
        }
        return true;
    }

    // Closing and clearing happen under one lock, so `shutdown_both` can't reach a handle number
    // that has since been given to another socket.
    void abandon(size_t index) override {
        std::lock_guard lock(s_.mu_);
        net::close(s_.racing_[index]);
        s_.racing_[index] = net::INVALID_HANDLE;
    }

    const TransferFailure& last_failure() const { return last_; }

  private:
    TcpSocket& s_;
    const std::vector<net::Address>& list_;
    // Reported as it stands when no attempt has recorded a failure.
    TransferFailure last_{FailureCode::connect_timed_out, "connection timed out"};
};

bool TcpSocket::connect_until(const std::vector<net::Address>& list, Deadline deadline, TransferFailure* failure) {
    {
        std::lock_guard lock(mu_);
        release();
        connected_.reset();
        // One slot per address, so an index means the same in `list`, in `racing_` and in the
        // race's outcome.
        racing_.assign(list.size(), net::INVALID_HANDLE);
    }
    Race race(*this, list);
    const RaceOutcome outcome = race_connects(race, list.size(), deadline);
    std::lock_guard lock(mu_);
    // A shutdown that arrives after the race was won still cancels it: the winner then stays in
    // `racing_` and is closed with the losers.
    if (outcome.winner && !shut_) {
        fd_ = racing_[*outcome.winner];
        // Emptied so that the loop below doesn't close the socket just taken over.
        racing_[*outcome.winner] = net::INVALID_HANDLE;
        connected_ = list[*outcome.winner];
    }
    for (net::Handle h : racing_)
        net::close(h);
    racing_.clear();
    if (connected_) return true;
    // A shutdown outranks a timeout, and a timeout outranks the last attempt's own error.
    if (shut_)
        fail(failure, FailureCode::interrupted, "connection shut down");
    else if (outcome.timed_out)
        fail(failure, FailureCode::connect_timed_out, "connection timed out");
    else if (failure)
        *failure = race.last_failure();
    return false;
}

void TcpSocket::shutdown_both() {
    std::lock_guard lock(mu_);
    // Set before the sockets are shut, so a thread woken by the shutdown already finds the flag.
    // The handles are only shut here; closing them is left to the thread that uses them.
    shut_.store(true, std::memory_order_release);
    net::shutdown_both(fd_);
    for (net::Handle h : racing_)
        net::shutdown_both(h);
}

long TcpSocket::recv_some(void* buf, size_t len) {
    return net::recv_some(fd_, buf, len);
}

long TcpSocket::send_some(const void* buf, size_t len) {
    return net::send_some(fd_, buf, len);
}

// True only when the socket is ready; a timeout, an error and a shutdown all give false.
bool TcpSocket::wait(bool for_write, Deadline deadline) {
    for (;;) {
        if (shut_.load(std::memory_order_acquire)) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        // The cast drops fractions, so 20.7 ms left becomes 20 and waits 21. Without the added 1,
        // the last fraction of a millisecond would spin on zero waits.
        int rc = net::wait_one(fd_, for_write, static_cast<int>(left.count()) + 1);
        // Shutting a socket also makes it ready, which would otherwise pass for data or room to
        // write.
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
    // Both values are kept: if 65536 is requested and 4096 takes effect, they differ and the next
    // call asks again. A failed call changes neither, so it's retried as well.
    if (int mark = net::set_receive_low_water(fd_, bytes); mark > 0) {
        wanted_low_water_ = bytes;
        low_water_ = mark;
    }
}

std::optional<uint64_t> TcpSocket::bytes_acked() const {
    if (fd_ == net::INVALID_HANDLE) return std::nullopt;
    return net::bytes_acked(fd_);
}

uint64_t TcpSocket::bytes_queued() const {
    return net::bytes_queued(fd_);
}

std::optional<SegmentCounts> TcpSocket::segment_counts() const {
    if (fd_ == net::INVALID_HANDLE) return std::nullopt;
    return net::segment_counts(fd_);
}

}  // namespace nimbrel::engine
