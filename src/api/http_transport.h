// HTTPS exchanges over a pool of persistent connections that every thread of the process may use at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::api {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent after the client defaults (Accept, User-Agent); a header of the same name replaces the default.
    std::vector<std::pair<std::string, std::string>> headers;
    // Absent: no body and no content type are sent.
    std::optional<std::string> body;
    // Seconds allowed for setting up the connection, and again for each wait for data once it is up.
    double timeout = 15;
    // Seconds for setting up the connection alone; `timeout` when 0.
    double connect_timeout = 0;
    // Seconds for the whole exchange, however the server paces its answer. When 0: DEFAULT_DEADLINE_FACTOR times
    // `timeout`, except for a streamed body (`on_data`), whose caller sets the deadline its size calls for.
    double deadline = 0;
    // The transfer fails when fewer than `low_speed_bytes` a second arrive over `low_speed_seconds`; off when 0.
    long low_speed_bytes = 0;
    double low_speed_seconds = 0;
    // Polled while the exchange runs (at least once a second); true ends it as a failure.
    std::function<bool()> should_stop;
    // Redirects followed, to https locations only; none by default.
    long max_redirects = 0;
    // Streaming: the body goes to `on_data` in blocks instead of into the response, once `on_head` has seen the
    // status and the Content-Length (-1 when absent). Either returning false stops the transfer.
    std::function<bool(int status, int64_t content_length)> on_head;
    std::function<bool(const char* data, size_t size)> on_data;
};

struct HttpResponse {
    bool ok = false;  // false when no HTTP response was obtained; then `error` describes why
    int status = 0;
    std::string body;
    std::string error;       // raw transport description; the caller masks it before showing it anywhere
    bool too_large = false;  // the answer passed MAX_BODY; `error` is then TOO_LARGE
};

inline constexpr const char* TOO_LARGE = "Ответ сервера слишком большой";
// The time-outs restart with every byte; without an overall deadline a server that drips its answer would hold
// the calling thread for good.
inline constexpr double DEFAULT_DEADLINE_FACTOR = 2;

class HttpTransport {
  public:
    // Trusts the system's roots plus the PEM certificates of `extra_ca_file` (none when empty or unreadable).
    explicit HttpTransport(const std::string& extra_ca_file);
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Blocks until the exchange ends; never throws. Safe to call from many threads at once.
    HttpResponse perform(const HttpRequest& request);

    // New connections opened so far (each reused connection is not counted again).
    uint64_t connections_opened() const;
    // Certificates read from the extra CA file.
    size_t extra_certificates() const;

    // Responses above this size are cut off and reported as a failure.
    static constexpr size_t MAX_BODY = 32u << 20;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::api
