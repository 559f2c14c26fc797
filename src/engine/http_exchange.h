// One HTTP/1.1 request and its response over a Connection. Body bytes are received straight into the
// caller's buffer; the request body, if any, is written by the caller on the connection itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/http_response_parser.h"
#include "engine/tcp_socket.h"
#include "engine/transfer_failure.h"

namespace nimbrel::engine {

class Connection;

class HttpExchange {
  public:
    HttpExchange(Connection& conn, double timeout_s) : conn_(conn), timeout_s_(timeout_s) {}

    // The whole request head in one write.
    bool send_head(std::string_view head);
    // Receives until the response head is complete. Body bytes that arrived with it are at the front of
    // `buf`; their number is returned in `payload`.
    bool read_head(unsigned char* buf, size_t cap, size_t* payload);
    // One receive of body: >0 payload bytes at the front of `buf`, 0 at the end of the body, -1 on failure.
    long read_body(unsigned char* buf, size_t cap);
    // Reads and drops at most `limit` body bytes (fewer when the body ends); failures are ignored.
    void discard_body(unsigned char* buf, size_t cap, size_t limit);

    // Some byte of the response has arrived.
    bool response_started() const { return response_started_; }
    // The response has been read to its end and leaves the connection fit for another request.
    bool reusable() const { return parser_.reusable(); }

    const HttpResponseHead& head() const { return parser_.head(); }
    const TransferFailure& error() const { return error_; }

    // Body bytes queued before a receiving thread reads: on a shaped link packets arrive one by one, and
    // receiving each on its own costs the CPU that a busy machine then lacks for keeping up with the link.
    // On fast links each wake-up, and the acknowledgement its receive sends, costs about as much as the
    // copies; the wait slice bounds the delay on slow ones.
    static constexpr int LOW_WATER = 262144;
    static constexpr uint64_t MAX_TLS_RECORD = 16384 + 2048;

  private:
    long receive(unsigned char* buf, size_t cap);
    int low_water() const;
    void receive_failed(Deadline deadline);
    void stream_ended();

    Connection& conn_;
    double timeout_s_;
    HttpResponseParser parser_;
    TransferFailure error_;
    bool response_started_ = false;
};

}  // namespace nimbrel::engine
