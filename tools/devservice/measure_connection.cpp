/*
 * Reads HTTP/1.x request heads and throws away bodies on one blocking socket, with TLS when
 * handshake() got a context. read_head() reads in blocks and so may take bytes beyond the head; it
 * parks them in pending_, and read_some() hands those out before touching the socket, which keeps
 * bodies and following requests in step. handshake() has to come first, since ssl_ decides how
 * reads and writes are done. A body must be consumed completely before the next read_head().
 */
#include "measure_connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace nimbrel::devservice {

std::string RequestHead::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
}

bool RequestHead::keep_alive() const {
    std::string connection = header("Connection");
    if (strcasecmp(connection.c_str(), "close") == 0) return false;
    if (version == "HTTP/1.0") return strcasecmp(connection.c_str(), "keep-alive") == 0;
    return true;
}

// Splits on & and compares undecoded names: in "a=1&ckSize=4" the first part ends at index 3, the
// second starts at 4 and yields "4". The first match wins, and a name without = gives an empty
// string, just like a missing one.
std::string RequestHead::param(const std::string& name) const {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = part.find('=');
        if (part.substr(0, eq) == name) return eq == std::string::npos ? std::string() : part.substr(eq + 1);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return {};
}

MeasureConnection::~MeasureConnection() {
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    ::close(fd_);
}

bool MeasureConnection::handshake(SSL_CTX* ctx) {
    if (!ctx) return true;
    ssl_ = SSL_new(ctx);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
        // The OpenSSL error queue belongs to the thread, and SSL_get_error() consults it, so
        // leftovers could distort a later result.
        ERR_clear_error();
        return false;
    }
    return true;
}

long MeasureConnection::read_some(char* out, size_t max) {
    if (pending_pos_ < pending_.size()) {
        size_t n = std::min(max, pending_.size() - pending_pos_);
        std::memcpy(out, pending_.data() + pending_pos_, n);
        pending_pos_ += n;
        if (pending_pos_ == pending_.size()) {
            pending_.clear();
            pending_pos_ = 0;
        }
        return static_cast<long>(n);
    }
    if (ssl_) {
        size_t got = 0;
        int rc = SSL_read_ex(ssl_, out, max, &got);
        if (rc == 1) return static_cast<long>(got);
        // Has to run before the queue is cleared. Only SSL_ERROR_ZERO_RETURN counts as end of
        // stream; other errors become -1.
        int err = SSL_get_error(ssl_, rc);
        ERR_clear_error();
        return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    for (;;) {
        ssize_t n = ::recv(fd_, out, max, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

bool MeasureConnection::write_all(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (ssl_) {
            size_t written = 0;
            if (SSL_write_ex(ssl_, p, size, &written) != 1) {
                ERR_clear_error();
                return false;
            }
            p += written;
            size -= written;
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE, which by default would end the process.
            ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
    }
    return true;
}

HeadResult MeasureConnection::read_head(RequestHead& head) {
    // Collect bytes until the blank line; whatever follows it stays in the read-ahead buffer for the body.
    std::string buf;
    char chunk[4096];
    size_t end = std::string::npos;
    for (;;) {
        long n = read_some(chunk, sizeof chunk);
        // A connection that ends or times out between requests is an ordinary close; one that
        // breaks inside a head is malformed.
        if (n <= 0) return buf.empty() ? HeadResult::closed : HeadResult::malformed;
        // Steps back three bytes because the blank line may straddle two reads, such as \r\n\r at
        // the end of one and \n at the start of the next.
        size_t search_from = buf.size() >= 3 ? buf.size() - 3 : 0;
        buf.append(chunk, static_cast<size_t>(n));
        end = buf.find("\r\n\r\n", search_from);
        if (end != std::string::npos) break;
        if (buf.size() > kMaxHead) return HeadResult::too_large;
    }
    if (end + 4 > kMaxHead) return HeadResult::too_large;
    std::vector<char> rest(buf.begin() + static_cast<long>(end) + 4, buf.end());
    if (!rest.empty()) {
        // chunk may itself have come from pending_, so the unread remainder goes after rest. With
        // 6000 bytes pending and a head of 100 including its blank line, 4096 are read, 3996
        // return to the front and 1904 follow, 5900 in all.
        rest.insert(rest.end(), pending_.begin() + static_cast<long>(pending_pos_), pending_.end());
        pending_ = std::move(rest);
        pending_pos_ = 0;
    }
    buf.resize(end);

    size_t line_end = buf.find("\r\n");
    std::string request_line = buf.substr(0, line_end);
    size_t s1 = request_line.find(' ');
    size_t s2 = request_line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return HeadResult::malformed;
    head.method = request_line.substr(0, s1);
    head.target = request_line.substr(s1 + 1, s2 - s1 - 1);
    head.version = request_line.substr(s2 + 1);
    if (head.method.empty() || head.target.empty() || head.target[0] != '/' ||
        (head.version != "HTTP/1.1" && head.version != "HTTP/1.0")) {
        return HeadResult::malformed;
    }
    size_t q = head.target.find('?');
    head.path = head.target.substr(0, q);
    head.query = q == std::string::npos ? std::string() : head.target.substr(q + 1);
    head.headers.clear();
    size_t pos = line_end == std::string::npos ? buf.size() : line_end + 2;
    while (pos < buf.size()) {
        size_t eol = buf.find("\r\n", pos);
        std::string line = buf.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? buf.size() : eol + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return HeadResult::malformed;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        head.headers.emplace_back(line.substr(0, colon), value);
    }
    return HeadResult::ok;
}

bool MeasureConnection::read_line(std::string& line, size_t max) {
    line.clear();
    char c;
    while (line.size() < max) {
        if (read_some(&c, 1) != 1) return false;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line.push_back(c);
    }
    return false;
}

// Returns true only if all length bytes arrived. A budget that runs out first gives false, while
// one equal to length still succeeds. received counts what was read even on failure.
bool MeasureConnection::discard_exact(uint64_t length, uint64_t& budget, uint64_t& received, size_t drip_bytes,
                                      int drip_ms) {
    if (scratch_.empty()) scratch_.resize(1 << 20);
    while (length > 0) {
        if (budget == 0) return false;
        size_t want = static_cast<size_t>(std::min<uint64_t>({length, budget, scratch_.size()}));
        if (drip_bytes > 0) want = std::min(want, drip_bytes);
        long n = read_some(scratch_.data(), want);
        if (n <= 0) return false;
        length -= static_cast<uint64_t>(n);
        budget -= static_cast<uint64_t>(n);
        received += static_cast<uint64_t>(n);
        if (drip_bytes > 0 && drip_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(drip_ms));
    }
    return true;
}

bool MeasureConnection::discard_body(bool chunked, uint64_t length, uint64_t stop_after, uint64_t& received,
                                     size_t drip_bytes, int drip_ms) {
    // One budget covers the data of all chunks but not their framing. "4\r\nWiki\r\n0\r\n\r\n"
    // adds 4 to received and succeeds; with stop_after 3 it stops after three data bytes and
    // returns false.
    uint64_t budget = stop_after;
    if (!chunked) return discard_exact(length, budget, received, drip_bytes, drip_ms);
    std::string line;
    for (;;) {
        if (!read_line(line, 1024)) return false;
        char* end = nullptr;
        errno = 0;
        unsigned long long size = std::strtoull(line.c_str(), &end, 16);
        // strtoull stops at the ; of a chunk extension, so extensions are ignored; no digits or an
        // overflow fails.
        if (end == line.c_str() || errno != 0) return false;
        if (size == 0) {
            // Trailer fields, then the blank line.
            do {
                if (!read_line(line, 8192)) return false;
            } while (!line.empty());
            return true;
        }
        if (!discard_exact(size, budget, received, drip_bytes, drip_ms)) return false;
        // A limit of 2 leaves room for just the line end after the data; anything else means the
        // chunk size did not match.
        if (!read_line(line, 2) || !line.empty()) return false;
    }
}

}  // namespace nimbrel::devservice
