// One measurement connection: a TCP socket, optionally wrapped in TLS, with deadline-bounded transfers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/tcp_socket.h"
#include "engine/tls_record_cursor.h"
#include "engine/transfer_failure.h"

struct ssl_st;

namespace nimbrel::engine {

class TlsContext;

class Connection {
  public:
    explicit Connection(std::unique_ptr<TcpSocket> socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Handshake with SNI (for names) and certificate plus host-name or address verification, or the resumption
    // of the last session verified for the same host and port.
    bool start_tls(const TlsContext& tls, const std::string& host, uint16_t port, Deadline deadline,
                   TransferFailure* failure);
    bool resumed() const;
    // The negotiated cipher suite's standard name; empty before a handshake.
    std::string cipher() const;

    // >0 bytes received into buf (as much as is available, up to len), 0 at the end of the stream, -1 on
    // failure or time-out. With a low-water mark above 1 a wait ends when that much has arrived or after at
    // most WAIT_SLICE, and whatever is there by then is read: fewer wake-ups, never a stall.
    long read_some(void* buf, size_t len, Deadline deadline, int low_water = 1);
    static constexpr std::chrono::milliseconds WAIT_SLICE{250};
    // One receive's worth of TLS records: twice the body's low-water mark, so a wake-up's receive takes all
    // that woke it and what arrived meanwhile.
    static constexpr size_t RX_BUFFER = 512 * 1024;
    static constexpr size_t DRAIN_CHUNK = 64 * 1024;
    bool write_all(const void* buf, size_t len, Deadline deadline);
    // Bytes the connection took (TLS: at most one record), 0 when nothing could go out within `wait`,
    // -1 on failure.
    long write_some(const void* buf, size_t len, std::chrono::milliseconds wait);

    // Nothing has arrived since the last answer and the peer has neither closed nor reset the connection, so it
    // can carry another request. Takes what it finds: a connection found not quiet is only fit to be closed.
    bool quiet();

    // Bytes received and not yet returned by a read: the system's receive queue, the receive batch, a record that
    // has not fully arrived and decrypted bytes OpenSSL still holds. Any thread, while the connection exists. The
    // queue counts up to one receive's worth: a reader that keeps up never leaves more, and one that cannot keep
    // up (a slow processor on a fast line) would otherwise add what its queues grew by, not what it measured.
    uint64_t bytes_waiting() const {
        return std::min<uint64_t>(socket_->bytes_queued(), RX_BUFFER) + held_.load(std::memory_order_relaxed);
    }

    // Everything handed to the socket so far, TLS records and handshake included.
    uint64_t wire_written() const { return wire_written_; }
    std::optional<uint64_t> bytes_acked() const { return socket_->bytes_acked(); }
    TcpSocket& socket() { return *socket_; }
    bool is_tls() const { return ssl_ != nullptr; }

  private:
    friend struct ConnectionBio;
    long tls_read(void* buf, size_t len, Deadline deadline);
    long tls_read_records(void* buf, size_t len, Deadline deadline);
    // Publishes what the connection holds beyond the socket, for bytes_waiting.
    void note_held(size_t decrypted) {
        held_.store(rx_end_ - rx_begin_ + cursor_.unfinished() + decrypted, std::memory_order_relaxed);
    }
    // False once the deadline has passed or the socket was shut down.
    bool wait_readable(Deadline deadline);
    long tls_write(const void* buf, size_t len, std::chrono::milliseconds wait);

    std::unique_ptr<TcpSocket> socket_;
    ssl_st* ssl_ = nullptr;
    bool tls_ok_ = false;
    std::string session_key_;
    uint64_t wire_written_ = 0;
    // TLS only: received bytes not yet handed to OpenSSL.
    std::unique_ptr<unsigned char[]> rx_;
    size_t rx_begin_ = 0;
    size_t rx_end_ = 0;
    TlsRecordCursor cursor_;
    std::atomic<uint64_t> held_{0};
};

}  // namespace nimbrel::engine
