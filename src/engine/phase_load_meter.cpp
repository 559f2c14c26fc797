/*
 * Measures a phase between open and close: the share of segments sent again, from two tally
 * snapshots, and, if asked for, connection set-up times from a probe thread. The thread and the
 * meter meet only in the shared state, whose mutex covers the stop flag, the samples and the
 * socket in flight. After close, a thread that did not end in time is left for take_unfinished.
 */
#include "engine/phase_load_meter.h"

#include <algorithm>
#include <chrono>

#include "engine/tcp_socket.h"
#include "engine/url.h"

namespace nimbrel::engine {

PhaseLoadMeter::PhaseLoadMeter(std::string server_url, const SegmentTally& segments, bool probes,
                               std::shared_ptr<ResolverCache> cache)
    : url_(std::move(server_url)), segments_(segments), probes_(probes), cache_(std::move(cache)) {}

PhaseLoadMeter::~PhaseLoadMeter() {
    if (open_) close();
}

void PhaseLoadMeter::open() {
    if (open_) return;
    open_ = true;
    base_ = segments_.snapshot();
    // Captures copies and shared pointers but not `this`, so the thread can outlive the meter.
    if (probes_) thread_.emplace([url = url_, cache = cache_, shared = shared_] { probe_loop(url, cache, shared); });
}

PhaseLoad PhaseLoadMeter::close() {
    if (!open_) return {};
    open_ = false;
    // Taken before the wait for the thread, which can last a second and is not part of the window.
    std::optional<double> retrans = retransmitted_share(base_, segments_.snapshot());
    std::vector<double> samples;
    int timeouts = 0;
    {
        std::lock_guard lock(shared_->mu);
        shared_->stop = true;
        // The pointer is valid under this lock: the probe thread clears it under the same mutex
        // before its socket is destroyed.
        if (shared_->in_flight) shared_->in_flight->shutdown_both();
        shared_->cv.notify_all();
        samples = shared_->samples;
        timeouts = shared_->timeouts;
    }
    if (thread_ && thread_->wait_for(std::chrono::seconds(1))) thread_.reset();
    PhaseLoad load = latency_under_load(std::move(samples), timeouts);
    load.retrans = retrans;
    return load;
}

std::optional<WorkerThread> PhaseLoadMeter::take_unfinished() {
    std::optional<WorkerThread> out = std::move(thread_);
    // Moving from an optional leaves it engaged with a moved-from value, hence the reset.
    thread_.reset();
    return out;
}

void PhaseLoadMeter::probe_loop(const std::string& url, const std::shared_ptr<ResolverCache>& cache,
                                const std::shared_ptr<Shared>& shared) {
    Url u = Url::parse(url);
    if (u.host.empty()) return;
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    for (;;) {
        TcpSocket socket;
        {
            std::unique_lock lock(shared->mu);
            // True means stop; false means the next probe is due, the first one at once.
            if (shared->cv.wait_until(lock, next, [&] { return shared->stop; })) return;
            shared->in_flight = &socket;
        }
        // Looked up before the clock starts: the probe times the set-up alone (and the run's cache answers at once).
        ResolverCache::Lookup lookup = cache->addresses(u.host, static_cast<uint16_t>(u.port), [&shared] {
            std::lock_guard stop_lock(shared->mu);
            return shared->stop;
        });
        auto start = Clock::now();
        // Counted from the start of the set-up, so one that outlasts the interval is followed by
        // the next without a pause.
        next = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(PROBE_INTERVAL));
        TransferFailure failure = lookup.failure;
        bool ok = !lookup.addresses.empty() && socket.connect_to(lookup.addresses, PROBE_TIMEOUT, &failure);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::lock_guard lock(shared->mu);
        shared->in_flight = nullptr;
        // A set-up the window's end broke off, or one that finished after it, says nothing about the window.
        if (shared->stop) return;
        if (ok) {
            shared->samples.push_back(ms);
        } else if (failure.code == FailureCode::connect_timed_out) {
            // Never below the time-out: with one of 2 s, a measured 1999.6 ms counts as 2000.
            // Other failures, such as a failed lookup, leave no sample.
            shared->samples.push_back(std::max(ms, PROBE_TIMEOUT * 1000));
            ++shared->timeouts;
        }
    }
}

}  // namespace nimbrel::engine
