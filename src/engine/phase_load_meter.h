// Watches one phase's measured window: a probe thread times a TCP connection set-up to the server every
// PROBE_INTERVAL (one at a time, on connections of its own that carry no data and are not transfer sockets), and
// the upload connections' segment counters are read when the window opens and when it closes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/loaded_latency.h"
#include "engine/resolver_cache.h"
#include "engine/segment_tally.h"
#include "engine/worker_thread.h"

namespace nimbrel::engine {

class TcpSocket;

class PhaseLoadMeter {
  public:
    static constexpr double PROBE_INTERVAL = 0.2;  // seconds from one probe's start to the next
    // A probe still unanswered then is counted at this time: a line bloated past it must not read better.
    static constexpr double PROBE_TIMEOUT = 2.0;

    // `server_url`: the server's base URL, as the idle latency probe uses it. Without `probes` only the
    // segment counters are read. The probes take their addresses from `cache`, the run's look-ups.
    PhaseLoadMeter(std::string server_url, const SegmentTally& segments, bool probes,
                   std::shared_ptr<ResolverCache> cache = std::make_shared<ResolverCache>());
    ~PhaseLoadMeter();
    PhaseLoadMeter(const PhaseLoadMeter&) = delete;
    PhaseLoadMeter& operator=(const PhaseLoadMeter&) = delete;

    void open();
    // Ends the window: a probe still in flight is broken off and not counted, and so is its wait for a name
    // look-up. Waits at most 1 s for the probe thread; one still running then is left to take_unfinished().
    PhaseLoad close();
    std::optional<WorkerThread> take_unfinished();

  private:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool stop = false;
        TcpSocket* in_flight = nullptr;
        std::vector<double> samples;
        int timeouts = 0;
    };
    static void probe_loop(const std::string& url, const std::shared_ptr<ResolverCache>& cache,
                           const std::shared_ptr<Shared>& shared);

    std::string url_;
    const SegmentTally& segments_;
    bool probes_;
    std::shared_ptr<ResolverCache> cache_;
    bool open_ = false;
    SegmentTally::Snapshot base_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::optional<WorkerThread> thread_;
};

}  // namespace nimbrel::engine
