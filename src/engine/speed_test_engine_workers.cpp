// The download and upload transfer workers of a phase.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "api/text.h"
#include "api/url.h"
#include "engine/acked_body.h"
#include "engine/connection.h"
#include "engine/http_exchange.h"
#include "engine/request_heads.h"
#include "engine/speed_test_engine.h"
#include "engine/upload_payload.h"
#include "engine/url.h"

namespace nimbrel::engine {

namespace {

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr size_t REDIRECT_BODY = 1024;
// Redirects a worker follows without reaching the data; a chain longer than this loops (a location that points
// to itself, or two that point to each other), and the worker starts again from the phase's URL.
constexpr int MAX_REDIRECTS = 10;
constexpr size_t ERROR_BODY = 1024;
constexpr size_t UPLOAD_REPLY_BODY = 512;
// How long an upload worker waits for room in the send buffer before it looks at the acknowledged count
// again: keeps its counter moving smoothly however slow the link.
constexpr std::chrono::milliseconds UPLOAD_POLL{50};
constexpr int ACK_POLL_MS = 5;

// A worker's connection from one request to the next. It is kept only when the last answer allowed it and it is
// still quiet when the next request starts; otherwise the worker connects afresh, as for its first request.
class WorkerLink {
  public:
    // Upload connections' segments count towards the phase's retransmitted share.
    enum class Direction { download, upload };
    WorkerLink(SpeedTestEngine& engine, PhaseState& phase, Direction direction)
        : engine_(engine), phase_(phase), tally_(direction == Direction::upload) {}
    ~WorkerLink() { close(); }
    WorkerLink(const WorkerLink&) = delete;
    WorkerLink& operator=(const WorkerLink&) = delete;

    // The kept connection when it serves `url` and is quiet, else a new one; null when none could be opened
    // (then `no_host` or `error` says why).
    Connection* get(const std::string& url) {
        reused_ = conn_ && url == url_ && conn_->quiet();
        if (reused_) return conn_.get();
        close();
        SpeedTestEngine::ConnectResult r = engine_._connect(url, &phase_.stop);
        no_host_ = r.no_host;
        error_ = std::move(r.error);
        conn_ = std::move(r.conn);
        url_ = url;
        if (conn_) {
            phase_.opened.fetch_add(1, std::memory_order_relaxed);
            if (tally_) phase_.segments.attach(&conn_->socket());
        }
        return conn_.get();
    }
    bool no_host() const { return no_host_; }
    const TransferFailure& error() const { return error_; }
    bool open() const { return conn_ != nullptr; }

    void answered() {
        phase_.requests.fetch_add(1, std::memory_order_relaxed);
        if (reused_) phase_.reused.fetch_add(1, std::memory_order_relaxed);
    }
    // Counts a failed request, unless it failed on a kept connection before any byte of its answer: the server
    // closed that connection between requests, which costs a new connection and no failure. The next request
    // then goes out on a new connection, where a failure counts. True when counted.
    bool failed(TransferFailure failure, bool response_started) {
        if (reused_ && !response_started) return false;
        phase_.count_failure(std::move(failure));
        return true;
    }
    // After a request: the connection stays for the next one only when `keep`.
    void finish(bool keep) {
        if (!keep) close();
    }

  private:
    void close() {
        if (!conn_) return;
        if (tally_) phase_.segments.detach(&conn_->socket());
        engine_._close_conn(std::move(conn_));
    }

    SpeedTestEngine& engine_;
    PhaseState& phase_;
    const bool tally_;
    std::unique_ptr<Connection> conn_;
    std::string url_;
    bool reused_ = false;
    bool no_host_ = false;
    TransferFailure error_;
};

}  // namespace

std::vector<WorkerThread> SpeedTestEngine::_run_download_workers(std::shared_ptr<PhaseState> phase) {
    std::vector<WorkerThread> threads;
    threads.reserve(phase->counters.size());
    for (size_t i = 0; i < phase->counters.size(); ++i)
        threads.emplace_back([this, i, phase] { download_worker(i, phase); });
    return threads;
}

std::vector<WorkerThread> SpeedTestEngine::_run_upload_workers(std::shared_ptr<PhaseState> phase) {
    std::shared_ptr<std::atomic<uint64_t>> body_size;
    {
        std::lock_guard lock(payload_lock_);
        body_size = std::make_shared<std::atomic<uint64_t>>(_payload->size());
    }
    std::vector<WorkerThread> threads;
    threads.reserve(phase->counters.size());
    for (size_t i = 0; i < phase->counters.size(); ++i)
        threads.emplace_back([this, i, phase, body_size] { upload_worker(i, phase, body_size); });
    return threads;
}

void SpeedTestEngine::download_worker(size_t index, std::shared_ptr<PhaseState> phase) {
    // Left uninitialised: only the part the socket layer actually fills ever becomes resident.
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(READ_BUFFER);
    unsigned char* buf = buffer.get();
    std::atomic<uint64_t>& counter = phase->counters[index];
    std::string url = phase->url;
    int hops = 0;

    WorkerLink link(*this, *phase, WorkerLink::Direction::download);

    while (!phase->stop) {
        bool failed = false;
        bool answered = false;
        bool keep = false;
        int pause = 0;
        try {
            Connection* conn = link.get(url);
            if (link.no_host()) {
                pause_ms(50);
                continue;
            }
            if (!conn) {
                failed = link.failed(link.error(), false);
            } else {
                HttpExchange exchange(*conn, CONNECT_TIMEOUT);
                size_t payload = 0;
                if (!exchange.send_head(download_head(Url::parse(url))) ||
                    !exchange.read_head(buf, READ_BUFFER, &payload)) {
                    failed = link.failed(exchange.error(), exchange.response_started());
                } else if (int status = exchange.head().status; is_redirect(status)) {
                    answered = true;
                    if (payload < REDIRECT_BODY) exchange.discard_body(buf, READ_BUFFER, REDIRECT_BODY - payload);
                    auto location = exchange.head().header("Location");
                    auto next = location ? api::resolve_location(url, *location) : std::nullopt;
                    if (!next || Url::parse(*next).host.empty()) {
                        // Nowhere to go: asking again would only meet the same answer.
                        phase->count_failure(
                            {FailureCode::bad_redirect,
                             location ? "redirect to a location without a host: " + api::first_chars(*location, 200)
                                      : "redirect without a location"});
                        pause = 30;
                    } else if (++hops > MAX_REDIRECTS) {
                        phase->count_failure({FailureCode::too_many_redirects,
                                              "more than " + std::to_string(MAX_REDIRECTS) + " redirects"});
                        url = phase->url;
                        hops = 0;
                        pause = 30;
                    } else {
                        url = *next;
                    }
                } else if (status != 200 && status != 206) {
                    answered = true;
                    if (payload < ERROR_BODY) exchange.discard_body(buf, READ_BUFFER, ERROR_BODY - payload);
                    phase->count_failure(TransferFailure::http(status));
                    pause = 30;
                } else {
                    answered = true;
                    hops = 0;
                    // Every receive is counted as it returns, so the counter follows the wire closely; what the
                    // connection holds unread meanwhile counts at the window's edges.
                    ReceiveBacklog::Counted streaming(phase->backlog, *conn);
                    counter.fetch_add(payload, std::memory_order_relaxed);
                    long n = 1;
                    while (!phase->stop) {
                        n = exchange.read_body(buf, READ_BUFFER);
                        if (n <= 0) break;
                        counter.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
                    }
                    keep = n == 0 && exchange.reusable();
                }
            }
        } catch (const std::exception& e) {
            failed = true;
            phase->count_failure({FailureCode::other, e.what()});
        } catch (...) {
            failed = true;
            phase->count_failure({FailureCode::other, "unknown failure"});
        }
        if (answered) link.answered();
        if (link.open() && !answered && phase->stop) phase->count_unanswered();
        link.finish(keep && !phase->stop);
        if (failed && !phase->stop) pause = 10;
        if (pause && !phase->stop) pause_ms(pause);
    }
}

namespace {

// Keeps the worker's counter at the body bytes the peer has acknowledged.
class AckedBytes {
  public:
    AckedBytes(Connection& conn, std::atomic<uint64_t>& counter, std::atomic<bool>& counted_as_sent)
        : conn_(conn), counter_(counter), counted_as_sent_(counted_as_sent), body_(conn.wire_written()) {}

    void sent(uint64_t n) { body_.sent(n, conn_.wire_written()); }

    void update() {
        uint64_t delivered = body_.sent();
        // Capped at what was written: the acknowledgement of our FIN, once the phase has shut the socket, counts
        // as one more byte.
        if (auto acked = conn_.bytes_acked())
            delivered = body_.delivered(std::min(*acked, conn_.wire_written()));
        else
            counted_as_sent_.store(true, std::memory_order_relaxed);
        if (delivered > counted_) {
            counter_.fetch_add(delivered - counted_, std::memory_order_relaxed);
            counted_ = delivered;
        }
    }

    // True once the peer has acknowledged everything written, or when the system gives no such figure.
    bool all_acknowledged() const {
        auto acked = conn_.bytes_acked();
        return !acked || *acked >= conn_.wire_written();
    }

  private:
    Connection& conn_;
    std::atomic<uint64_t>& counter_;
    std::atomic<bool>& counted_as_sent_;
    AckedBody body_;
    uint64_t counted_ = 0;
};

}  // namespace

void SpeedTestEngine::upload_worker(size_t index, std::shared_ptr<PhaseState> phase,
                                    std::shared_ptr<std::atomic<uint64_t>> body_size) {
    std::atomic<uint64_t>& counter = phase->counters[index];
    unsigned char reply[4096];
    Url url = Url::parse(phase->url);

    WorkerLink link(*this, *phase, WorkerLink::Direction::upload);

    while (!phase->stop) {
        bool failed = false;
        bool counted = false;  // a failure that counts is followed by a pause
        bool answered = false;
        bool keep = false;
        try {
            Connection* conn = link.get(phase->url);
            if (link.no_host()) {
                pause_ms(50);
                continue;
            }
            if (!conn) {
                failed = counted = link.failed(link.error(), false);
            } else {
                std::shared_ptr<const UploadPayload> body;
                uint64_t size;
                {
                    std::lock_guard lock(payload_lock_);
                    body = _payload;
                    size = std::min<uint64_t>(body_size->load(), body->size());
                }
                HttpExchange exchange(*conn, CONNECT_TIMEOUT);
                if (!exchange.send_head(upload_head(url, size))) {
                    failed = true;
                    counted = link.failed(exchange.error(), false);
                } else {
                    AckedBytes acked(*conn, counter, phase->counted_as_sent);
                    uint64_t sent = 0;
                    auto last_progress = std::chrono::steady_clock::now();
                    while (sent < size && !phase->stop) {
                        size_t slice = 0;
                        const uint8_t* data = body->slice(static_cast<size_t>(sent), UPLOAD_STEP, &slice);
                        long n = conn->write_some(data, slice, UPLOAD_POLL);
                        auto now = std::chrono::steady_clock::now();
                        if (n < 0 || (n == 0 && now - last_progress > std::chrono::duration<double>(CONNECT_TIMEOUT))) {
                            failed = true;
                            counted =
                                link.failed(n < 0 ? TransferFailure{FailureCode::send_failed, "send failed"}
                                                  : TransferFailure{FailureCode::send_timed_out, "send timed out"},
                                            false);
                            break;
                        }
                        if (n > 0) {
                            sent += static_cast<uint64_t>(n);
                            acked.sent(static_cast<uint64_t>(n));
                            last_progress = now;
                        }
                        acked.update();
                    }
                    size_t payload = 0;
                    if (!failed && sent == size) {
                        // A server may answer before the body has arrived; closing then would leave up to a
                        // send buffer of body draining uncounted beside the next connection. The body is
                        // counted to its last acknowledged byte first.
                        auto deadline =
                            std::chrono::steady_clock::now() + std::chrono::duration<double>(CONNECT_TIMEOUT);
                        while (!phase->stop && !acked.all_acknowledged() &&
                               std::chrono::steady_clock::now() < deadline) {
                            pause_ms(ACK_POLL_MS);
                            acked.update();
                        }
                        if (!exchange.read_head(reply, sizeof reply, &payload)) {
                            failed = true;
                            counted = link.failed(exchange.error(), exchange.response_started());
                        } else {
                            answered = true;
                            acked.update();
                            if (payload < UPLOAD_REPLY_BODY)
                                exchange.discard_body(reply, sizeof reply, UPLOAD_REPLY_BODY - payload);
                            int status = exchange.head().status;
                            if (status >= 400 && status != 413 && status != 414)
                                phase->count_failure(TransferFailure::http(status));
                            if (status == 413 || status == 414) {
                                std::lock_guard lock(payload_lock_);
                                if (_payload->size() != UPLOAD_FALLBACK)
                                    _payload = UploadPayload::zeros(UPLOAD_FALLBACK);
                                body_size->store(UPLOAD_FALLBACK);
                            }
                            // The whole body went out and the server took it: a refused one may still be unread.
                            keep = status >= 200 && status < 300 && exchange.reusable();
                        }
                    }
                }
            }
        } catch (const std::exception& e) {
            counted = true;
            phase->count_failure({FailureCode::other, e.what()});
        } catch (...) {
            counted = true;
            phase->count_failure({FailureCode::other, "unknown failure"});
        }
        if (answered) link.answered();
        if (link.open() && !answered && phase->stop) phase->count_unanswered();
        link.finish(keep && !phase->stop);
        if (counted && !phase->stop) pause_ms(15);
    }
}

}  // namespace nimbrel::engine
