// The HTTPS exchanges the updater needs: a small JSON GET and a streamed file download.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::update {

struct FetchResult {
    bool ok = false;    // an HTTP response arrived (and, for streams, its body ended normally)
    int status = 0;     // HTTP status when a response arrived
    std::string body;   // only for `get`
    std::string error;  // why, when not ok; may contain the URL, so callers mask it before showing it
};

class Fetcher {
  public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Called once the response head is in: the status and the Content-Length (-1 when absent).
    // Returning false stops the transfer.
    using OnStart = std::function<bool(int status, int64_t content_length)>;
    // One block of the body, never more than 512 KiB. Returning false stops the transfer.
    using OnBlock = std::function<bool(const char* data, size_t size)>;

    struct StreamLimits {
        double connect_timeout = 10;
        double read_timeout = 60;  // for each wait for data
        // The transfer fails when fewer than `low_speed_bytes` a second arrive over `low_speed_seconds`, so a
        // server that drips its file cannot hold the caller for hours.
        long low_speed_bytes = 1024;
        double low_speed_seconds = 60;
        // Seconds for the whole transfer: a file that trickles just above the low-speed limit still ends. Half an
        // hour moves the largest release several times over on a slow line.
        double deadline = 1800;
        // Polled while the transfer runs (at least once a second); true ends it as a failure.
        std::function<bool()> should_stop;
    };

    virtual ~Fetcher() = default;
    // `timeout` bounds the connection set-up and each wait for data; the whole exchange gets twice that.
    virtual FetchResult get(const std::string& url, const Headers& headers, double timeout) = 0;
    // Redirects are followed only to https locations.
    virtual FetchResult stream(const std::string& url, const Headers& headers, const StreamLimits& limits,
                               const OnStart& on_start, const OnBlock& on_block) = 0;
};

// libcurl with TLS verification against the system roots plus NBL_CA_BUNDLE.
std::unique_ptr<Fetcher> make_https_fetcher();

}  // namespace nimbrel::update
