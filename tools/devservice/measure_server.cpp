/*
 * Serves downloads, uploads and small replies on one loopback port and bends them as the fault
 * table asks. bind() must come before start(), which runs accept_loop() on its own thread; that
 * gives each connection a detached thread in serve(), which calls handle() once per request until
 * it returns false. handle() journals the request, reads its body and answers, with a matching
 * fault altering these steps, and leaves downloads to send_download(). mutex_ guards open_fds_ and
 * active_, through which stop() reaches and waits for the detached threads.
 */
#include "measure_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "request_log.h"
#include "socket_util.h"

namespace nimbrel::devservice {
namespace {

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status";
    }
}

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

const char* const kNoCache = "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\nPragma: no-cache\r\n";
const char* const kProxyPage =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n"
    "</body>\r\n</html>\r\n";

}  // namespace

MeasureServer::MeasureServer(ServiceContext& ctx, SSL_CTX* tls, const std::vector<char>& random)
    : ctx_(ctx), tls_(tls), random_(random) {}

MeasureServer::~MeasureServer() {
    // Joins the accept thread first, so the descriptor is not closed, and its number not reused,
    // while accept4() still uses it.
    stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

int MeasureServer::bind(int port, std::string& error) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1024) != 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return -1;
    }
    // Port 0 lets the system choose, so the real number is read back here for port_ and the
    // caller.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return port_;
}

void MeasureServer::start() {
    accept_thread_ = std::thread([this] { accept_loop(); });
}

void MeasureServer::stop() {
    // Only the first call does the work. Shutting down the listening socket wakes accept4(), so
    // the join can finish; after it no new descriptor can enter open_fds_.
    if (stopping_.exchange(true)) return;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::unique_lock<std::mutex> lock(mutex_);
    // Shutdown ends blocked reads and writes but leaves closing to the connection's own thread.
    // The wait below releases mutex_, which those threads need to sign off.
    for (int fd : open_fds_)
        ::shutdown(fd, SHUT_RDWR);
    idle_.wait_for(lock, std::chrono::seconds(5), [this] { return active_ == 0; });
}

bool MeasureServer::pause(int ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Sleeps in slices of at most 20 ms so that stop() is noticed quickly: 50 ms become about 20,
    // 20 and 10.
    while (std::chrono::steady_clock::now() < end) {
        if (stopping_) return false;
        auto left = end - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    return !stopping_;
}

void MeasureServer::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                // Out of descriptors, the waiting connection stays queued and accept4() would fail
                // again at once; the sleep avoids a busy loop while others close.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ || active_ >= kMaxConnections) {
                ::close(fd);
                continue;
            }
            open_fds_.insert(fd);
            ++active_;
        }
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

void MeasureServer::serve(int fd) {
    {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        MeasureConnection conn(fd);
        if (conn.handshake(tls_)) {
            while (!stopping_) {
                RequestHead head;
                HeadResult r = conn.read_head(head);
                if (r == HeadResult::closed) break;
                if (r == HeadResult::too_large) {
                    send_simple(conn, 431, "text/plain", "request head too large\n", false);
                    break;
                }
                if (r == HeadResult::malformed) {
                    send_simple(conn, 400, "text/plain", "malformed request\n", false);
                    break;
                }
                if (!handle(conn, head)) break;
            }
        }
        // Destroyed before conn, being declared later, so the TLS shutdown and close run without
        // holding mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
        open_fds_.erase(fd);
        // The connection closes its descriptor when it leaves this scope, after the erase, so stop() never shuts
        // down a descriptor number that has been reused.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Runs after conn is gone, so by then its descriptor is closed too. Notifying under the lock
    // keeps a woken stop() from returning before notify_all() has finished.
    --active_;
    idle_.notify_all();
}

// Sends head and body in one write_all() and reports whether it succeeded; keep_alive only sets
// the Connection header, so the caller has to end the connection itself.
bool MeasureServer::send_simple(MeasureConnection& conn, int status, const std::string& content_type,
                                const std::string& body, bool keep_alive, const HeaderList& extra) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += kNoCache;
    for (const auto& [k, v] : extra)
        head += k + ": " + v + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return conn.write_all(head + body);
}

bool MeasureServer::handle(MeasureConnection& conn, const RequestHead& head) {
    auto started = std::chrono::steady_clock::now();
    std::string te = head.header("Transfer-Encoding");
    std::string cl = head.header("Content-Length");
    bool chunked = strcasecmp(te.c_str(), "chunked") == 0;
    // A misjudged body length would make leftover body bytes parse as the next request, so
    // ambiguous framing ends the connection. Refused are codings other than chunked, chunked
    // together with a length, and lengths other than 1 to 15 digits; 15 digits fit 64 bits, so
    // std::stoull cannot throw.
    if ((!te.empty() && !chunked) || (chunked && !cl.empty()) ||
        (!cl.empty() && (cl.size() > 15 || cl.find_first_not_of("0123456789") != std::string::npos))) {
        send_simple(conn, 400, "text/plain", "bad body framing\n", false);
        return false;
    }
    uint64_t length = cl.empty() ? 0 : std::stoull(cl);
    bool has_body = chunked || length > 0;
    bool keep = head.keep_alive();

    JournalEntry entry;
    entry.time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    entry.server = "measure";
    entry.port = port_;
    entry.method = head.method;
    entry.path = head.path;
    entry.query = head.query;
    entry.headers = head.headers;
    // Added before the body is read, so a stalled or aborted request is recorded as well, with
    // status 0.
    int64_t journal_id = ctx_.journal->add(std::move(entry));

    int status = 0;
    uint64_t received = 0, sent = 0;
    // Every exit below goes through here. The captures are references and the argument is
    // evaluated first, so status, received and sent have their final values.
    auto finish = [&](bool result) {
        ctx_.journal->finish(journal_id, status, received);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        ctx_.log->request("measure", port_, head.method, head.path, head.query, status, sent + received, ms);
        return result;
    };

    // Takes one use from the fault even if none of its options fit this request. The result is
    // held by value, so later table changes do not affect it.
    std::optional<Fault> fault = ctx_.faults->take(head.path, "", head.method, port_);
    if (fault && fault->delay_ms > 0 && !pause(fault->delay_ms)) return finish(false);

    if (fault && fault->max_body >= 0 && has_body) {
        uint64_t max = static_cast<uint64_t>(fault->max_body);
        bool too_large = !chunked && length > max;
        if (chunked) {
            // A chunked body has no length up front, so one byte past the limit is the proof. With
            // max 10, a body of 10 gives received 10 and passes; one of 12 stops at 11 and is
            // refused. Incomplete but within the limit means the client broke off.
            bool complete = conn.discard_body(true, 0, max + 1, received);
            too_large = received > max;
            if (!complete && !too_large) return finish(false);
        }
        if (too_large) {
            status = 413;
            send_simple(conn, 413, "text/plain", "request body too large\n", false);
            // Read the rest like a lingering close, so the client finishes sending and then sees the 413.
            if (!chunked) conn.discard_body(false, length, 256ull << 20, received);
            return finish(false);
        }
        // The chunked body has been consumed by the check, while one with Content-Length is still
        // unread.
        has_body = !chunked;
    }
    if (fault && fault->reset_after >= 0 && has_body) {
        // The result does not matter: the connection is aborted even if the body was shorter. With
        // reset_after 0 no body data is consumed.
        conn.discard_body(chunked, length, static_cast<uint64_t>(fault->reset_after), received);
        abort_connection(conn.fd());
        return finish(false);
    }
    if (has_body) {
        // Reading slowly lets the receive buffer fill, and TCP then slows the sender. The body is
        // read to its end before a normal answer, so the next head starts in the right place.
        size_t drip = fault ? static_cast<size_t>(fault->drip_bytes) : 0;
        if (!conn.discard_body(chunked, length, UINT64_MAX, received, drip, fault ? fault->drip_interval_ms : 0)) {
            return finish(false);
        }
    }

    // Wins over a status or body fault set together with it. target keeps the query, and 6 is the
    // length of "moved\n".
    if (fault && fault->redirect_port > 0) {
        status = 302;
        sent = 6;
        return finish(
            send_simple(conn, 302, "text/plain", "moved\n", keep,
                        {{"Location", "https://127.0.0.1:" + std::to_string(fault->redirect_port) + head.target}}) &&
            keep);
    }
    // body_json outranks body, and a missing status becomes 200. A fault with just status 503
    // answers "HTTP 503\n" as plain text.
    if (fault && (fault->status || fault->body != Fault::Body::natural || fault->body_json)) {
        status = fault->status ? fault->status : 200;
        std::string type = "text/plain", body = "HTTP " + std::to_string(status) + "\n";
        if (fault->body_json) {
            type = "application/json";
            body = fault->body_json->dump();
        } else if (fault->body == Fault::Body::non_json) {
            type = "text/html";
            body = kProxyPage;
        } else if (fault->body == Fault::Body::empty) {
            type.clear();
            body.clear();
        } else if (fault->body == Fault::Body::json_array) {
            type = "application/json";
            body = "[]";
        }
        sent = body.size();
        return finish(send_simple(conn, status, type, body, keep) && keep);
    }

    if (ends_with(head.path, "garbage.php")) {
        if (head.method != "GET" && head.method != "HEAD") {
            status = 405;
            return finish(send_simple(conn, 405, "text/plain", "GET only\n", keep, {{"Allow", "GET, HEAD"}}) && keep);
        }
        status = 200;
        return finish(send_download(conn, head, fault, sent) && keep);
    }
    if (ends_with(head.path, "empty.php")) {
        // An upload ends here: its body was read above, so only an empty answer is left.
        status = 200;
        return finish(send_simple(conn, 200, "text/html; charset=UTF-8", "", keep) && keep);
    }
    if (head.path == "/") {
        status = 200;
        std::string body = "Nimbrel dev measurement server\n";
        sent = body.size();
        return finish(send_simple(conn, 200, "text/plain", body, keep) && keep);
    }
    status = 404;
    return finish(send_simple(conn, 404, "text/plain", "not found\n", keep) && keep);
}

bool MeasureServer::send_download(MeasureConnection& conn, const RequestHead& head, const std::optional<Fault>& fault,
                                  uint64_t& sent) {
    int chunks = kDefaultChunks;
    std::string ck = head.param("ckSize");
    // At most nine digits fit an int, so std::stoi cannot throw; "0" is raised to 1, and unusable
    // text leaves the default.
    if (!ck.empty() && ck.size() < 10 && ck.find_first_not_of("0123456789") == std::string::npos) {
        chunks = std::clamp(std::stoi(ck), 1, kMaxChunks);
    }
    const uint64_t total = static_cast<uint64_t>(chunks) * kBlock;
    // Read once, so header and body use the same framing even if the setting changes meanwhile.
    const bool chunked = ctx_.settings->measure_chunked.load();
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    out += kNoCache;
    out +=
        chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(total) + "\r\n";
    out += head.keep_alive() ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!conn.write_all(out)) return false;
    if (head.method == "HEAD") return true;

    // A cut at or beyond the end does not count as a reset, and the download then completes
    // normally.
    const bool reset = fault && fault->reset_after >= 0 && static_cast<uint64_t>(fault->reset_after) < total;
    const uint64_t limit = reset ? static_cast<uint64_t>(fault->reset_after) : total;
    const size_t step = fault && fault->drip_bytes > 0 ? static_cast<size_t>(fault->drip_bytes) : kBlock;
    const int interval = fault && fault->drip_bytes > 0 ? fault->drip_interval_ms : 0;
    const uint64_t span = random_.size() - kBlock;
    char chunk_head[32];
    while (sent < limit) {
        if (stopping_) return false;
        size_t n = static_cast<size_t>(std::min<uint64_t>(step, limit - sent));
        const char* src = random_.data() + (sent % span);
        if (chunked) {
            // The chunk size goes out in hex: n = 255 gives "ff\r\n".
            int len = std::snprintf(chunk_head, sizeof chunk_head, "%zx\r\n", n);
            if (!conn.write_all(chunk_head, static_cast<size_t>(len))) return false;
        }
        if (!conn.write_all(src, n)) return false;
        if (chunked && !conn.write_all("\r\n", 2)) return false;
        sent += n;
        if (interval > 0 && sent < limit && !pause(interval)) return false;
    }
    if (reset) {
        // In chunked mode the closing zero chunk is left out, so the client can tell that the
        // transfer broke off.
        abort_connection(conn.fd());
        return false;
    }
    return !chunked || conn.write_all("0\r\n\r\n", 5);
}

}  // namespace nimbrel::devservice
