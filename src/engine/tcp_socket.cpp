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

namespace {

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
    const Deadline deadline = deadline_after(timeout_s);
    std::string error;
    net::Failure kind = net::Failure::OTHER;
    std::vector<net::Address> list = net::resolve(host, port, &error, &kind);
    if (list.empty()) {
        fail(failure, code_of(kind, FailureCode::name_not_found), error);
        return false;
    }
    return connect_until(list, deadline, failure);
}

bool TcpSocket::connect_to(const std::vector<net::Address>& addresses, double timeout_s, TransferFailure* failure) {
    if (addresses.empty()) {
        fail(failure, FailureCode::name_not_found, "no address to connect to");
        return false;
    }
    return connect_until(addresses, deadline_after(timeout_s), failure);
}

bool TcpSocket::connect_until(const std::vector<net::Address>& list, Deadline deadline, TransferFailure* failure) {
    for (size_t i = 0; i < list.size(); ++i) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            fail(failure, FailureCode::connect_timed_out, "connection timed out");
            return false;
        }
        // An even share of what is left: an address that fails at once hands its time on to the rest.
        const Deadline share = now + (deadline - now) / static_cast<long>(list.size() - i);
        if (connect_one(list[i], share, failure)) return true;
        if (shut_) return false;
    }
    return false;
}

bool TcpSocket::connect_one(const net::Address& address, Deadline deadline, TransferFailure* failure) {
    std::string error;
    net::Failure kind = net::Failure::OTHER;
    {
        // Under the lock, so a concurrent `shutdown_both` either precedes the attempt (seen here) or finds a
        // socket already connecting, which it aborts.
        std::lock_guard lock(mu_);
        if (shut_) {
            fail(failure, FailureCode::interrupted, "connection shut down");
            return false;
        }
        release();
        fd_ = net::open_stream(address, &error);
        if (fd_ == net::INVALID_HANDLE) {
            fail(failure, FailureCode::other, error);
            return false;
        }
        switch (net::start_connect(fd_, address, &error, &kind)) {
            case net::ConnectStart::CONNECTED:
                return true;
            case net::ConnectStart::FAILED:
                fail(failure, code_of(kind, FailureCode::other), error);
                return false;
            case net::ConnectStart::PENDING:
                break;
        }
    }
    for (;;) {
        if (shut_.load(std::memory_order_acquire)) {
            fail(failure, FailureCode::interrupted, "connection shut down");
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) {
            fail(failure, FailureCode::connect_timed_out, "connection timed out");
            return false;
        }
        const net::ConnectWait state = net::wait_connect(fd_, static_cast<int>(left.count()) + 1, &error, &kind);
        // A shutdown ends the attempt whatever the wait saw of it.
        if (shut_.load(std::memory_order_acquire)) {
            fail(failure, FailureCode::interrupted, "connection shut down");
            return false;
        }
        switch (state) {
            case net::ConnectWait::CONNECTED:
                return true;
            case net::ConnectWait::FAILED:
                fail(failure, code_of(kind, FailureCode::other), error);
                return false;
            case net::ConnectWait::WAIT_BROKEN:
                fail(failure, FailureCode::other, error);
                return false;
            case net::ConnectWait::PENDING:
                break;
        }
    }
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
