/*
 * Turns probe times and byte totals into load figures, and renders those as JSON and as a line of
 * Russian text. LoadShare has to be opened before its observations count, and share only reads, so
 * it can be asked at any moment. latency_under_load fills just the probe figures of a PhaseLoad
 * and leaves retrans and the connection counts at their defaults. A missing figure stays nullopt
 * until the output functions write it as null or a dash.
 */
#include "engine/loaded_latency.h"

#include <algorithm>
#include <cmath>

#include "core/format.h"

namespace nimbrel::engine {

namespace {

// `scale` is the power of ten of the decimals kept: with 100, 12.3456 becomes 1235 / 100 = 12.35.
nlohmann::ordered_json rounded(const std::optional<double>& v, double scale) {
    return v ? nlohmann::ordered_json(std::round(*v * scale) / scale) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json phase_json(const PhaseLoad& p) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["median_ms"] = rounded(p.median_ms, 100);
    out["p90_ms"] = rounded(p.p90_ms, 100);
    out["probes"] = p.probes;
    out["timeouts"] = p.timeouts;
    out["rpm"] = p.rpm ? nlohmann::ordered_json(std::llround(*p.rpm)) : nlohmann::ordered_json(nullptr);
    return out;
}

nlohmann::ordered_json connections_json(const PhaseLoad& p) {
    return {{"opened", p.opened}, {"requests", p.requests}, {"reused", p.reused}};
}

std::string phase_text(const PhaseLoad& p) {
    if (!p.median_ms) return "—";
    std::string text = (p.median_censored ? "≥" : "") + core::format_ms(*p.median_ms) + " мс";
    if (p.timeouts > 0) text += " (" + std::to_string(p.timeouts) + " из " + std::to_string(p.probes) + " без ответа)";
    return text;
}

}  // namespace

void LoadShare::open(double now, uint64_t total) {
    open_ = true;
    start_ = slot_start_ = now;
    slot_total_ = total;
    moving_ = 0;
}

// A call before SLOT has passed leaves the slot untouched, so sparse calls make longer slots. A
// slot counts as moving in full if the total grew at all within it.
void LoadShare::observe(double now, uint64_t total) {
    if (!open_ || now - slot_start_ < SLOT) return;
    if (total > slot_total_) moving_ += now - slot_start_;
    slot_start_ = now;
    slot_total_ = total;
}

double LoadShare::share(double now, uint64_t total) {
    if (!open_ || now <= start_) return 0.0;
    // Opened at 0 s with total 0, then observed at 0.5 s with 100 and at 1.0 s with 100 again,
    // moving_ is 0.5. Asking at 1.2 s with 150 adds the partial 0.2 s, giving 0.7 / 1.2, about
    // 0.58.
    double moving = moving_ + (total > slot_total_ && now > slot_start_ ? now - slot_start_ : 0.0);
    return std::min(1.0, moving / (now - start_));
}

PhaseLoad latency_under_load(std::vector<double> samples, int timeouts) {
    PhaseLoad out;
    out.probes = static_cast<int>(samples.size());
    out.timeouts = timeouts;
    if (samples.empty()) return out;
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    out.median_ms = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    // Time-outs count at their time-out, above every answer, so they are the last `timeouts` samples; the median
    // is a lower bound once its upper middle sample is one of them (an even count's mean of the pair included).
    const size_t answered = n - std::min(n, static_cast<size_t>(std::max(timeouts, 0)));
    // With 10, 20, 2000, 2000 and two time-outs, answered is 2 and n / 2 is 2, so the median is
    // marked. With a single time-out answered is 3 and it is not.
    out.median_censored = n / 2 >= answered;
    // The rank counts from 1: five samples give ceil(4.5) = 5, which is samples[4].
    size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(n)));
    out.p90_ms = samples[std::max<size_t>(rank, 1) - 1];
    // A median of 50 ms gives 1200; a zero median leaves rpm empty rather than dividing by zero.
    if (*out.median_ms > 0) out.rpm = 60000.0 / *out.median_ms;
    return out;
}

nlohmann::ordered_json loaded_latency_json(const LoadedLatency& load) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["latency_down"] = phase_json(load.down);
    out["latency_up"] = phase_json(load.up);
    out["retrans_up"] = rounded(load.up.retrans, 1e6);
    out["ul_counted"] = load.up.counted_as_sent ? "sent" : "acknowledged";
    out["connections_down"] = connections_json(load.down);
    out["connections_up"] = connections_json(load.up);
    return out;
}

std::string loaded_latency_line(const LoadedLatency& load) {
    return "Задержка под нагрузкой: ↓ " + phase_text(load.down) + " · ↑ " + phase_text(load.up);
}

}  // namespace nimbrel::engine
