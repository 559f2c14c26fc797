// How the line behaves while a phase keeps it full: latency of connection set-ups made during the measured
// window, and the share of the transfer connections' segments the sender had to send again. These figures
// travel beside the test result record, never inside it, so what is reported and saved stays the record alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::engine {

struct PhaseLoad {
    int probes = 0;    // probes counted: those that answered and those that timed out
    int timeouts = 0;  // probes without an answer within their time-out, counted at that time (censored)
    std::optional<double> median_ms;
    std::optional<double> p90_ms;
    // A time-out is among the samples the median is taken from, so the true median is at least this figure.
    bool median_censored = false;
    std::optional<double> rpm;      // round trips per minute at the median
    std::optional<double> retrans;  // 0…1; nullopt when the system gives no counters or nothing was sent
    bool counted_as_sent = false;   // upload bytes counted as sent, the system giving no acknowledged figure
    // Transfer requests answered, those of them sent on a connection kept from the worker's request before, and
    // the connections the workers opened.
    uint64_t requests = 0;
    uint64_t reused = 0;
    uint64_t opened = 0;
};

struct LoadedLatency {
    PhaseLoad down;
    PhaseLoad up;
    // The `timestamp` of the result record these figures belong to; 0 while no run has completed.
    long long timestamp = 0;
};

// Whether a phase carried a load while its latency was probed: probes of a phase that moved nothing measured an
// idle line. Judged by the share of the measured window in which bytes moved, in slots of SLOT seconds, since
// counters advance in steps (a receive's batch, an acknowledgement poll), not continuously.
class LoadShare {
  public:
    static constexpr double SLOT = 0.5;
    static constexpr double ENOUGH = 0.5;

    void open(double now, uint64_t total);
    void observe(double now, uint64_t total);
    // 0…1 up to `now`, the last, partial slot included; 0 when the window never opened.
    double share(double now, uint64_t total);
    bool carried(double now, uint64_t total) { return share(now, total) >= ENOUGH; }

  private:
    bool open_ = false;
    double start_ = 0;
    double slot_start_ = 0;
    uint64_t slot_total_ = 0;
    double moving_ = 0;  // seconds of finished slots in which bytes moved
};

// Median (mean of the two middle samples for an even count), 90th percentile (nearest rank) and 60000 / median.
// No samples give no figures. `timeouts` of the samples are time-outs, so the figures are lower bounds.
PhaseLoad latency_under_load(std::vector<double> samples_ms, int timeouts = 0);

// {"latency_down": {...}, "latency_up": {...}, "retrans_up": share, "ul_counted": "acknowledged" or "sent",
// "connections_down": {"opened", "requests", "reused"}, "connections_up": {...}}; absent figures are null.
nlohmann::ordered_json loaded_latency_json(const LoadedLatency& load);

// "Задержка под нагрузкой: ↓ 45 мс · ↑ 120 мс", with "—" for a phase without a figure; a phase with probes
// that timed out says how many ("↑ ≥2000 мс (3 из 5 без ответа)", "≥" when the median is itself a time-out).
std::string loaded_latency_line(const LoadedLatency& load);

}  // namespace nimbrel::engine
