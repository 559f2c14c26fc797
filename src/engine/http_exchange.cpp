/*
 * Carries one request head out and its response in: each receive lands in the caller's buffer, the
 * parser strips the framing there, and payload is left at the front. read_head has to succeed
 * before read_body or discard_body, since the parser's state decides the low-water mark and the
 * end of the body. A failed step leaves its reason in error_. The timeout starts afresh for each
 * send or receive, so a long body may take far longer.
 */
#include "engine/http_exchange.h"

#include <algorithm>

#include "engine/connection.h"

namespace nimbrel::engine {

bool HttpExchange::send_head(std::string_view head) {
    Deadline deadline = deadline_after(timeout_s_);
    if (conn_.write_all(head.data(), head.size(), deadline)) return true;
    if (conn_.socket().is_shut_down())
        error_ = {FailureCode::interrupted, "connection shut down"};
    else if (std::chrono::steady_clock::now() >= deadline)
        error_ = {FailureCode::send_timed_out, "request not sent in time"};
    else
        error_ = {FailureCode::send_failed, "request not sent"};
    return false;
}

// The order decides the answer: a shut-down socket counts as interrupted even when the deadline
// has passed too. The deadline has to be the one the failed read was given, or a time-out would be
// reported as a reset.
void HttpExchange::receive_failed(Deadline deadline) {
    if (conn_.socket().is_shut_down())
        error_ = {FailureCode::interrupted, "connection shut down"};
    else if (std::chrono::steady_clock::now() >= deadline)
        error_ = {FailureCode::receive_timed_out, "receive timed out"};
    else
        error_ = {FailureCode::connection_reset, "receive failed"};
}

// Only a body delimited by the close ends properly here; in the head, or in a length-framed or
// chunked body, finish turns the end of the stream into a parser error.
void HttpExchange::stream_ended() {
    parser_.finish();
    if (parser_.state() != HttpResponseParser::State::done) error_ = {FailureCode::server_closed, parser_.error()};
}

long HttpExchange::receive(unsigned char* buf, size_t cap) {
    for (;;) {
        if (parser_.state() == HttpResponseParser::State::done) return 0;
        size_t want = parser_.want(cap);
        Deadline deadline = deadline_after(timeout_s_);
        long n = conn_.read_some(buf, want, deadline, low_water());
        if (n < 0) {
            receive_failed(deadline);
            return -1;
        }
        if (n == 0) {
            stream_ended();
            return parser_.state() == HttpResponseParser::State::done ? 0 : -1;
        }
        size_t payload = parser_.feed(buf, static_cast<size_t>(n));
        if (parser_.state() == HttpResponseParser::State::error) {
            error_ = {FailureCode::malformed_answer, parser_.error()};
            return -1;
        }
        // Pure framing (a chunk-size line, the head alone) yields no payload: keep receiving.
        if (payload > 0 || parser_.state() != HttpResponseParser::State::body) return static_cast<long>(payload);
    }
}

// With 280576 bytes due (262144 + 18432) the mark is 1, with 280577 it is 262144.
int HttpExchange::low_water() const {
    if (parser_.state() != HttpResponseParser::State::body) return 1;
    auto remaining = parser_.body_remaining();
    if (!remaining) return LOW_WATER;
    // The TLS layer may already hold up to one record of what is still due, which the socket will not deliver
    // again: the mark stays below what is sure to arrive, so the last bytes of a body never wait for a slice.
    if (*remaining <= LOW_WATER + MAX_TLS_RECORD) return 1;
    return static_cast<int>(std::min<uint64_t>(LOW_WATER, *remaining - MAX_TLS_RECORD));
}

bool HttpExchange::read_head(unsigned char* buf, size_t cap, size_t* payload) {
    *payload = 0;
    // An interim 1xx response leaves the parser in the head state, so the loop reads on to the
    // final head. Each pass may overwrite buf because the parser keeps the partial head itself.
    while (parser_.state() == HttpResponseParser::State::head) {
        Deadline deadline = deadline_after(timeout_s_);
        long n = conn_.read_some(buf, cap, deadline);
        if (n < 0) {
            receive_failed(deadline);
            return false;
        }
        if (n == 0) {
            stream_ended();
            return false;
        }
        response_started_ = true;
        *payload = parser_.feed(buf, static_cast<size_t>(n));
    }
    if (parser_.state() == HttpResponseParser::State::error) {
        error_ = {FailureCode::malformed_answer, parser_.error()};
        return false;
    }
    return true;
}

long HttpExchange::read_body(unsigned char* buf, size_t cap) {
    return receive(buf, cap);
}

void HttpExchange::discard_body(unsigned char* buf, size_t cap, size_t limit) {
    size_t got = 0;
    while (got < limit) {
        // Stopping at the limit with body still due leaves the parser short of done, so reusable
        // stays false.
        long n = receive(buf, std::min(cap, limit - got));
        if (n <= 0) return;
        got += static_cast<size_t>(n);
    }
}

}  // namespace nimbrel::engine
