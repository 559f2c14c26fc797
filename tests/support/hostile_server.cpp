/*
 * Runs a TLS listener on a loopback port the kernel picks, under a throwaway CA and server
 * certificate made in the constructor. One thread polls for connections and gives each accepted
 * socket a thread of its own, which completes the handshake, reads requests and writes out what
 * the handler returned for them. mu_ guards the open sockets and the recorded requests, and the
 * condition variables wait on it. Shutdown raises stop_, breaks the open sockets and joins the
 * acceptor before the connection threads, so the shared TLS context outlives its users.
 */
#include "support/hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace nimbrel::test_support {

namespace {

std::string reason_phrase(int status) {
    return status < 300 ? "OK" : status < 400 ? "Moved" : "Error";
}

// The context lets OpenSSL compute values such as "hash" and "keyid:always" from the two
// certificates, so their public keys must be set before this runs. X509_add_ext stores a copy,
// which is why the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (itself when `issuer` is null: a self-signed CA).
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                       const char* alt_names, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (!issuer) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert, signer, NID_subject_alt_name, alt_names);
    }
    // The subject key identifier comes first because a self-signed certificate reads its authority
    // identifier from itself.
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    if (!X509_sign(cert, issuer_key, EVP_sha256())) throw std::runtime_error("certificate signature");
    return cert;
}

// Searches before it reads, so a request already left over in data is served without waiting on
// the socket. The size test comes before each read of up to 4096 bytes, so data can reach 65536 +
// 4096 = 69632 bytes before it gives up. End of stream, an error or the socket timeout also gives
// false.
bool read_until_head_end(SSL* ssl, std::string& data) {
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
        if (data.size() > 65536) return false;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    return true;
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// Each line in extra_headers must end in CRLF, since the closing blank line is appended straight
// after it. The length goes into the head before the body is moved out.
HostileAnswer HostileAnswer::json(int status, std::string body, const std::string& extra_headers) {
    HostileAnswer a;
    a.head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n" + extra_headers + "\r\n";
    a.body = std::move(body);
    return a;
}

HostileAnswer HostileAnswer::headers(int status, const std::string& extra_headers) {
    HostileAnswer a;
    a.head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
             "\r\nContent-Length: 0\r\nConnection: close\r\n" + extra_headers + "\r\n";
    return a;
}

HostileServer::HostileServer(Handler handler, HostileServerOptions options)
    : handler_(std::move(handler)), options_(options) {
    // Clients go away in the middle of answers on purpose; a write then must fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (std::filesystem::temp_directory_path() / "nbl-hostile-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("temporary folder");
    dir_ = pattern;
    ca_path_ = dir_ / "ca.pem";

    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = make_certificate(ca_key, "Hostile test CA", nullptr, ca_key, nullptr, 1);
    const char* names = options_.wrong_name ? "DNS:other.example" : "IP:127.0.0.1,DNS:localhost";
    X509* cert = make_certificate(key, "hostile server", ca, ca_key, names, 2);
    if (FILE* f = std::fopen(ca_path_.c_str(), "w")) {
        PEM_write_X509(f, ca);
        std::fclose(f);
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Set before listening: accepted connections inherit it, and the window scale is chosen by it.
    if (options_.receive_buffer > 0)
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0)
        throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HostileServer::~HostileServer() {
    {
        // Taking the lock orders this with accept_loop and pause: a socket is either in the list
        // and gets shut down, or is refused, and no waiter misses the flag. The sockets are shut
        // down but not closed, since each connection thread closes its own.
        std::lock_guard lock(mu_);
        stop_ = true;
        for (int fd : open_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    acceptor_.join();
    for (auto& t : connections_)
        t.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<HostileRequest> HostileServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

bool HostileServer::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, limit, [this] { return open_fds_.empty(); });
}

bool HostileServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !stop_cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

void HostileServer::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval tv{10, 0};  // a client that stalls cannot hold a connection thread for long
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mu_);
        if (stop_) {
            ::close(fd);
            break;
        }
        open_fds_.push_back(fd);
        // The number is taken here and not in the new thread, so it follows the order of
        // acceptance, from 0.
        connections_.emplace_back([this, fd, n = accepted_++] { serve(fd, n); });
    }
}

void HostileServer::serve(int fd, int connection) {
    SSL* ssl = nullptr;
    auto finish = [&] {
        if (ssl) SSL_free(ssl);
        ERR_clear_error();
        // Erased and closed under one lock, so the destructor cannot shut down a descriptor number
        // that has been reused.
        std::lock_guard lock(mu_);
        std::erase(open_fds_, fd);
        ::close(fd);
        idle_cv_.notify_all();
    };
    if (options_.close_in_handshake) {
        char hello[512];
        pollfd p{fd, POLLIN, 0};
        // Waits up to 5 s for the first handshake bytes, so the client is already in its handshake
        // when the socket closes.
        if (::poll(&p, 1, 5000) > 0) (void)::recv(fd, hello, sizeof hello, 0);
        return finish();
    }
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // What has arrived beyond the request being served: the start of the next one on a kept connection.
    std::string data;
    if (SSL_accept(ssl) == 1) {
        for (int index = 0; read_until_head_end(ssl, data) && exchange(ssl, data, connection, index); ++index) {
        }
    }
    finish();
}

bool HostileServer::exchange(SSL* ssl, std::string& data, int connection, int index) {
    HostileRequest request;
    request.connection = connection;
    request.index = index;
    size_t head_end = data.find("\r\n\r\n");
    std::string head = data.substr(0, head_end);
    data.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    // The target lies between the first and last space: GET /a HTTP/1.1 has them at 3 and 6,
    // giving two characters from 4, /a. With a single space the length wraps round to the maximum
    // and takes the rest of the line; with none the whole line becomes the method.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    request.method = line.substr(0, sp1);
    request.target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    uint64_t content_length = 0;
    // pos stands on the CRLF before a header, and the last header has none after it, which ends
    // the loop. Lines without a colon are skipped; a repeated Content-Length replaces the earlier
    // one.
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
        size_t start = pos + 2, end = head.find("\r\n", start);
        std::string h = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (size_t colon = h.find(':'); colon != std::string::npos) {
            std::string name = h.substr(0, colon), value = h.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (lower(name) == "content-length") content_length = std::strtoull(value.c_str(), nullptr, 10);
            request.headers.emplace_back(name, value);
        }
        pos = end;
    }
    // Exactly the body: whatever follows it belongs to the next request.
    auto take = [&](const char* p, size_t n) {
        request.body_size += n;
        if (!options_.drop_bodies) request.body.append(p, n);
    };
    // Body bytes may have arrived with the head. With a length of 10 and 14 bytes waiting, 10 are
    // taken and 4 stay for the next request; with 4 waiting, the loop below reads the other 6.
    size_t early = static_cast<size_t>(std::min<uint64_t>(data.size(), content_length));
    take(data.data(), early);
    data.erase(0, early);
    char buf[16384];
    while (request.body_size < content_length) {
        int n =
            SSL_read(ssl, buf, static_cast<int>(std::min<uint64_t>(sizeof buf, content_length - request.body_size)));
        if (n <= 0) break;
        take(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
    }

    // Called without mu_ on this connection's thread, so calls for different connections can
    // overlap and the handler must guard what it shares.
    HostileAnswer answer = handler_(request);
    auto send = [&](const char* p, size_t n) {
        while (n > 0) {
            int w = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    bool ok = send(answer.head.data(), answer.head.size());
    // Without dripping the step is the whole body. A body of 10 with drip_bytes 4 goes out as 4, 4
    // and 2, with a pause before the second and third.
    size_t step = answer.drip_bytes ? answer.drip_bytes : std::max<size_t>(answer.body.size(), 1);
    for (size_t pos = 0; ok && pos < answer.body.size(); pos += step) {
        if (pos > 0 && answer.drip_bytes && !pause(answer.drip_interval)) ok = false;
        if (ok) ok = send(answer.body.data() + pos, std::min(step, answer.body.size() - pos));
    }
    if (ok && answer.endless) {
        static const std::string filler(16384, 'x');
        while (!stop_ && send(filler.data(), filler.size())) {
        }
    }
    if (ok && answer.keep_open && !answer.endless) return true;
    // The TLS close notice follows a complete answer; it is not sent after a failed write, where
    // OpenSSL forbids it.
    if (ok) SSL_shutdown(ssl);
    return false;
}

}  // namespace nimbrel::test_support
