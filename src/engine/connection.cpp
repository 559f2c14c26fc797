#include "engine/connection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/tls_context.h"

namespace nimbrel::engine {

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a reset connection and would end the
// process; this one goes through TcpSocket (send with MSG_NOSIGNAL) and counts what reaches the socket.
struct ConnectionBio {
    static Connection* of(BIO* bio) { return static_cast<Connection*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, size_t len, size_t* written) {
        BIO_clear_retry_flags(bio);
        Connection* c = of(bio);
        long n = c->socket_->send_some(data, len);
        if (n > 0) {
            c->wire_written_ += static_cast<uint64_t>(n);
            *written = static_cast<size_t>(n);
            return 1;
        }
        if (n == -1) BIO_set_retry_write(bio);
        return 0;
    }

    // Serves OpenSSL's record-sized reads from one large receive per batch. OpenSSL's own read-ahead would
    // take such batches too, but it moves the unread rest of its buffer to the front at every record start,
    // which copies each byte several times over.
    static int read(BIO* bio, char* data, size_t len, size_t* got) {
        BIO_clear_retry_flags(bio);
        Connection* c = of(bio);
        if (c->rx_begin_ == c->rx_end_) {
            long n = c->socket_->recv_some(c->rx_.get(), Connection::RX_BUFFER);
            if (n <= 0) {
                if (n == -1) BIO_set_retry_read(bio);
                return 0;
            }
            c->rx_begin_ = 0;
            c->rx_end_ = static_cast<size_t>(n);
        }
        size_t n = std::min(len, c->rx_end_ - c->rx_begin_);
        std::memcpy(data, c->rx_.get() + c->rx_begin_, n);
        c->rx_begin_ += n;
        c->cursor_.advance(reinterpret_cast<const unsigned char*>(data), n);
        c->note_held(0);
        *got = n;
        return 1;
    }

    static long ctrl(BIO* bio, int cmd, long, void*) {
        if (cmd == BIO_CTRL_PENDING) return static_cast<long>(of(bio)->rx_end_ - of(bio)->rx_begin_);
        return cmd == BIO_CTRL_FLUSH ? 1 : 0;
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* m = [] {
            BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nbl-connection");
            BIO_meth_set_write_ex(meth, &ConnectionBio::write);
            BIO_meth_set_read_ex(meth, &ConnectionBio::read);
            BIO_meth_set_ctrl(meth, &ConnectionBio::ctrl);
            return meth;
        }();
        return m;
    }
};

Connection::Connection(std::unique_ptr<TcpSocket> socket) : socket_(std::move(socket)) {}

Connection::~Connection() {
    if (ssl_) {
        // One non-blocking attempt at close_notify; the server must not wait for it.
        if (tls_ok_ && !socket_->is_shut_down()) {
            ERR_clear_error();
            SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        ERR_clear_error();
    }
}

namespace {

FailureCode verify_failure(long verify) {
    switch (verify) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
        case X509_V_ERR_EMAIL_MISMATCH:
            return FailureCode::certificate_wrong_name;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return FailureCode::certificate_expired;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return FailureCode::certificate_not_yet_valid;
        default:
            return FailureCode::certificate_untrusted;
    }
}

}  // namespace

bool Connection::start_tls(const TlsContext& tls, const std::string& host, uint16_t port, Deadline deadline,
                           TransferFailure* failure) {
    ERR_clear_error();
    if (!tls.get() || !(ssl_ = SSL_new(tls.get()))) {
        if (failure) *failure = {FailureCode::tls_failed, "TLS unavailable"};
        return false;
    }
    rx_ = std::make_unique_for_overwrite<unsigned char[]>(RX_BUFFER);
    BIO* bio = BIO_new(ConnectionBio::method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        SSL_set1_host(ssl_, host.c_str());
    }
    session_key_ = host + ":" + std::to_string(port);
    tls.offer_session(ssl_, session_key_);
    for (;;) {
        ERR_clear_error();
        int rc = SSL_connect(ssl_);
        if (rc == 1) {
            tls_ok_ = true;
            return true;
        }
        int err = SSL_get_error(ssl_, rc);
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
            socket_->wait(err == SSL_ERROR_WANT_WRITE, deadline))
            continue;
        if (failure) {
            long verify = SSL_get_verify_result(ssl_);
            if (verify != X509_V_OK)
                *failure = {verify_failure(verify),
                            std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)};
            else if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && socket_->is_shut_down())
                *failure = {FailureCode::interrupted, "connection shut down"};
            else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                *failure = {FailureCode::connect_timed_out, "TLS handshake timed out"};
            else if (const char* why = ERR_reason_error_string(ERR_peek_error()))
                *failure = {FailureCode::tls_failed, std::string("TLS handshake failed: ") + why};
            else
                *failure = {FailureCode::tls_failed, "TLS handshake failed"};
        }
        ERR_clear_error();
        return false;
    }
}

bool Connection::resumed() const {
    return ssl_ && SSL_session_reused(ssl_) == 1;
}

std::string Connection::cipher() const {
    const SSL_CIPHER* c = ssl_ ? SSL_get_current_cipher(ssl_) : nullptr;
    return c ? SSL_CIPHER_standard_name(c) : "";
}

long Connection::read_some(void* buf, size_t len, Deadline deadline, int low_water) {
    socket_->set_receive_low_water(low_water);
    // Waiting first makes each receive take a batch instead of the one or two packets that arrived since the
    // last call; system calls, not bytes, are what a receive costs.
    bool decrypted_waiting = ssl_ && (SSL_has_pending(ssl_) || rx_begin_ < rx_end_);
    if (low_water > 1 && !decrypted_waiting && !wait_readable(deadline)) return -1;
    if (ssl_) return tls_read(buf, len, deadline);
    for (;;) {
        long n = socket_->recv_some(buf, len);
        if (n >= 0) return n;
        if (n == -2 || !wait_readable(deadline)) return -1;
    }
}

bool Connection::wait_readable(Deadline deadline) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || socket_->is_shut_down()) return false;
    // A slice that passes without reaching the low-water mark is no failure: the caller reads what is there.
    socket_->wait(false, std::min(deadline, now + WAIT_SLICE));
    return !socket_->is_shut_down();
}

long Connection::tls_read(void* buf, size_t len, Deadline deadline) {
    long n = tls_read_records(buf, len, deadline);
    note_held(static_cast<size_t>(std::max(SSL_pending(ssl_), 0)));
    return n;
}

long Connection::tls_read_records(void* buf, size_t len, Deadline deadline) {
    auto* out = static_cast<unsigned char*>(buf);
    size_t got = 0;
    // Drains the records already received up to DRAIN_CHUNK: the caller's buffer stays the same few cache-warm
    // kilobytes, and the next call finds the rest without a system call.
    // Successful reads leave the error queue empty, so clearing it once before them is enough.
    ERR_clear_error();
    for (;;) {
        size_t n = 0;
        if (SSL_read_ex(ssl_, out + got, len - got, &n) == 1) {
            got += n;
            if (got == len || got >= DRAIN_CHUNK) return static_cast<long>(got);
            continue;
        }
        int err = SSL_get_error(ssl_, 0);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (got) return static_cast<long>(got);
            bool ready = err == SSL_ERROR_WANT_WRITE ? socket_->wait(true, deadline) : wait_readable(deadline);
            if (!ready) return -1;
            continue;
        }
        ERR_clear_error();
        if (got) return static_cast<long>(got);
        return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
}

bool Connection::quiet() {
    if (socket_->is_shut_down()) return false;
    unsigned char byte;
    if (!ssl_) return socket_->recv_some(&byte, 1) == -1;
    if (!tls_ok_ || SSL_has_pending(ssl_) || rx_begin_ < rx_end_) return false;
    // A read through TLS, not the socket: a session ticket the server sends late is taken in on the way, while a
    // close_notify, an alert or application data ends the connection's use.
    size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, &byte, 1, &n) == 1) return false;
    int err = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    return err == SSL_ERROR_WANT_READ;
}

bool Connection::write_all(const void* buf, size_t len, Deadline deadline) {
    auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        long n = write_some(p, len, left);
        if (n < 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

long Connection::write_some(const void* buf, size_t len, std::chrono::milliseconds wait) {
    if (ssl_) return tls_write(buf, len, wait);
    long n = socket_->send_some(buf, len);
    if (n == -1) {
        if (!socket_->wait_for(true, wait)) return socket_->is_shut_down() ? -1 : 0;
        n = socket_->send_some(buf, len);
        if (n == -1) return 0;
    }
    if (n < 0) return -1;
    wire_written_ += static_cast<uint64_t>(n);
    return n;
}

long Connection::tls_write(const void* buf, size_t len, std::chrono::milliseconds wait) {
    // One record per call. Given more, OpenSSL reports a record only when the call that finishes sending it
    // also gets the whole next one out; a send buffer that frees less than a record at a time (a slow link,
    // acknowledgements of a segment or two) then hides every record sent until the end of the caller's buffer.
    len = std::min<size_t>(len, SSL3_RT_MAX_PLAIN_LENGTH);
    Deadline deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_, buf, len, &n) == 1) return static_cast<long>(n);
        int err = SSL_get_error(ssl_, 0);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!socket_->wait(err == SSL_ERROR_WANT_WRITE, deadline)) return socket_->is_shut_down() ? -1 : 0;
            continue;
        }
        ERR_clear_error();
        return -1;
    }
}

}  // namespace nimbrel::engine
