// What one phase shares with its transfer workers. Held by shared pointer: a worker stuck in a time-out may
// outlive the phase that started it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/phase_failures.h"
#include "engine/receive_backlog.h"
#include "engine/segment_tally.h"

namespace nimbrel::engine {

// A worker's byte count on a cache line of its own, so counting never takes a line from a core that runs
// another worker.
struct alignas(64) ByteCounter : std::atomic<uint64_t> {};

struct PhaseState {
    PhaseState(std::string endpoint, size_t workers) : url(std::move(endpoint)), counters(workers) {}

    uint64_t total() const {
        uint64_t sum = 0;
        for (const auto& c : counters)
            sum += c.load(std::memory_order_relaxed);
        return sum;
    }

    // A request that failed while the phase ran; the failures its tear-down causes are not the server's.
    void count_failure(TransferFailure failure) {
        if (stop) return;
        if (failure.detail.empty()) failure.detail = "unknown failure";
        std::lock_guard lock(failures_lock_);
        failures_.add(std::move(failure));
    }
    // A request still waiting for its answer when the phase ended: the only sign of a server that accepts
    // connections and never answers, since each wait lasts longer than a short phase.
    void count_unanswered() {
        std::lock_guard lock(failures_lock_);
        failures_.add({FailureCode::no_answer, "no answer before the phase ended"});
    }
    PhaseFailures failures() const {
        std::lock_guard lock(failures_lock_);
        PhaseFailures out = failures_;
        out.bytes = total();
        return out;
    }

    const std::string url;
    // One per worker, written only by that worker.
    std::vector<ByteCounter> counters;
    std::atomic<bool> stop{false};
    // The upload connections, for the share of retransmitted segments.
    SegmentTally segments;
    // The download connections, for what they hold unread at the window's edges.
    ReceiveBacklog backlog;
    // Answered requests, those among them sent on a connection kept from the worker's request before, and the
    // connections the workers opened.
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> reused{0};
    std::atomic<uint64_t> opened{0};
    // Set when an upload connection's system gave no acknowledged byte figure, so bytes were counted as sent.
    std::atomic<bool> counted_as_sent{false};

  private:
    mutable std::mutex failures_lock_;
    PhaseFailures failures_;
};

}  // namespace nimbrel::engine
