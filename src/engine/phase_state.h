// What one phase shares with its transfer workers. Held by shared pointer: a worker stuck in a time-out may
// outlive the phase that started it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/segment_tally.h"

namespace nimbrel::engine {

struct PhaseState {
    PhaseState(std::string endpoint, size_t workers) : url(std::move(endpoint)), counters(workers) {}

    uint64_t total() const {
        uint64_t sum = 0;
        for (const auto& c : counters)
            sum += c.load(std::memory_order_relaxed);
        return sum;
    }

    const std::string url;
    // One per worker, written only by that worker.
    std::vector<std::atomic<uint64_t>> counters;
    std::atomic<bool> stop{false};
    // The upload connections, for the share of retransmitted segments.
    SegmentTally segments;
};

}  // namespace nimbrel::engine
