/*
 * Carries the updater's exchanges over one `HttpTransport`: each call fills a fresh request,
 * performs it and reduces the response to a `FetchResult`. `get` returns the body as a string,
 * while `stream` hands the blocks to the caller's callbacks as they arrive.
 */
#include "api/http_transport.h"
#include "core/constants.h"
#include "update/fetcher.h"

namespace nimbrel::update {

namespace {

class HttpsFetcher : public Fetcher {
  public:
    HttpsFetcher() : http_(ca_bundle_path()) {}

    FetchResult get(const std::string& url, const Headers& headers, double timeout) override {
        api::HttpRequest req;
        req.url = url;
        req.headers = headers;
        req.timeout = timeout;
        // With the 12 seconds that `UpdateManager::check` passes, the whole exchange may take 24.
        req.deadline = 2 * timeout;
        return convert(http_.perform(req));
    }

    FetchResult stream(const std::string& url, const Headers& headers, const StreamLimits& limits,
                       const OnStart& on_start, const OnBlock& on_block) override {
        api::HttpRequest req;
        req.url = url;
        req.headers = headers;
        req.connect_timeout = limits.connect_timeout;
        req.timeout = limits.read_timeout;
        req.low_speed_bytes = limits.low_speed_bytes;
        req.low_speed_seconds = limits.low_speed_seconds;
        req.deadline = limits.deadline;
        req.should_stop = limits.should_stop;
        req.max_redirects = 10;
        bool started = false;
        // The wrapper notes that the caller has seen the head, which decides after the transfer
        // whether `on_start` is still owed. Its captured references only need to last until
        // `perform` returns.
        req.on_head = [&](int status, int64_t length) {
            started = true;
            return on_start(status, length);
        };
        req.on_data = on_block;
        FetchResult r = convert(http_.perform(req));
        // A response without a body never reached on_head; its status still has to be judged.
        if (r.ok && !started) on_start(r.status, 0);
        return r;
    }

  private:
    // Taken by value so that the body and error text can be moved out.
    static FetchResult convert(api::HttpResponse r) {
        return FetchResult{r.ok, r.status, std::move(r.body), std::move(r.error)};
    }

    api::HttpTransport http_;
};

}  // namespace

std::unique_ptr<Fetcher> make_https_fetcher() {
    return std::make_unique<HttpsFetcher>();
}

}  // namespace nimbrel::update
