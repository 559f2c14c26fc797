// Turning latency samples into the ping and jitter figures of a result.
#pragma once

#include <utility>
#include <vector>

namespace nimbrel::engine {

// Ping is the sample at position n/2 of the sorted samples (the upper middle for an even count); jitter is the
// mean gap between neighbours in sorted order, (largest - smallest) / (n - 1), or 0 for one sample.
// (-1, -1) for no samples.
std::pair<double, double> ping_stats(std::vector<double> samples);

}  // namespace nimbrel::engine
