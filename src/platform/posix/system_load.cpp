/*
 * Measures processor, memory and root disk use in percent, and uptime, from /proc and statvfs.
 * Nothing is kept between calls; processor use needs two readings, so that call blocks its caller
 * for the sample time.
 */
#include <sys/statvfs.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.h"

namespace nimbrel::platform {

namespace {
// Counters that grow from boot, so the difference between two readings is what tells the current
// load.
struct CpuTimes {
    unsigned long long busy = 0, total = 0;
};

std::optional<CpuTimes> read_cpu_times() {
    std::ifstream in("/proc/stat");
    std::string label;
    if (!(in >> label) || label != "cpu") return std::nullopt;
    CpuTimes t;
    // The guest columns after these eight are left out: the kernel already counts them in user and
    // nice.
    unsigned long long v[8] = {};
    for (auto& x : v)
        if (!(in >> x)) return std::nullopt;
    // user nice system idle iowait irq softirq steal
    unsigned long long idle = v[3] + v[4];
    for (auto x : v)
        t.total += x;
    t.busy = t.total - idle;
    return t;
}
}  // namespace

std::optional<double> cpu_usage_percent(int sample_ms) {
    auto a = read_cpu_times();
    if (!a) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(sample_ms));
    auto b = read_cpu_times();
    // Counters that did not advance, as with a very short sample, give 0 instead of a division by
    // zero.
    if (!b || b->total <= a->total) return 0.0;
    // If total grew by 400 and busy by 100, the result is 25.
    return 100.0 * static_cast<double>(b->busy - a->busy) / static_cast<double>(b->total - a->total);
}

std::optional<double> memory_usage_percent() {
    std::ifstream in("/proc/meminfo");
    std::string line;
    unsigned long long total = 0, available = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        unsigned long long value = 0;
        ls >> key >> value;
        if (key == "MemTotal:") total = value;
        if (key == "MemAvailable:") available = value;
    }
    if (total == 0) return std::nullopt;
    // The min keeps the unsigned subtraction from wrapping. A total of 16000 with 4000 available
    // gives 75.
    return 100.0 * static_cast<double>(total - std::min(total, available)) / static_cast<double>(total);
}

std::optional<double> disk_usage_percent() {
    struct statvfs st {};
    if (::statvfs("/", &st) != 0 || st.f_blocks == 0) return std::nullopt;
    // As df counts it: blocks in use against what ordinary users can reach.
    const double used = static_cast<double>(st.f_blocks - st.f_bfree);
    // With 100 blocks, 30 free and 25 of them open to ordinary users, 70 of 95 are used, about
    // 73.7 percent.
    const double usable = used + static_cast<double>(st.f_bavail);
    return usable > 0 ? 100.0 * used / usable : 0.0;
}

std::optional<long long> uptime_seconds() {
    std::ifstream in("/proc/uptime");
    double up = 0;
    if (!(in >> up)) return std::nullopt;
    return static_cast<long long>(up);
}

}  // namespace nimbrel::platform
