/*
 * Sorts its own copy of the samples once and reads both figures from that order, so the order of
 * arrival affects neither.
 */
#include "engine/latency_stats.h"

#include <algorithm>

namespace nimbrel::engine {

std::pair<double, double> ping_stats(std::vector<double> samples) {
    if (samples.empty()) return {-1.0, -1.0};
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    double jitter = 0.0;
    if (n >= 2) {
        double sum = 0;
        for (size_t i = 1; i < n; ++i)
            sum += samples[i] - samples[i - 1];
        jitter = sum / static_cast<double>(n - 1);
    }
    // For 30, 10, 20, 60 this gives samples[2] = 30 and a jitter of 50 / 3, about 16.7.
    return {samples[n / 2], jitter};
}

}  // namespace nimbrel::engine
