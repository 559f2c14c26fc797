/*
 * Builds the heartbeat's system snapshot and the host name used in reports. The snapshot starts
 * with zero figures that successful platform readings overwrite, so its set of fields stays the
 * same when a reading fails.
 */
#include "agent/system_info.h"

#include <cmath>

#include "core/constants.h"
#include "core/format.h"
#include "platform/platform.h"

namespace nimbrel::agent {

namespace {
double one_decimal(double v) {
    // Scaling by ten before rounding keeps one decimal: 37.46 becomes 374.6, then 375, then 37.5.
    return std::round(v * 10.0) / 10.0;
}
}  // namespace

nlohmann::ordered_json system_info() {
    nlohmann::ordered_json s{{"hostname", platform::host_name()},
                             {"os_info", core::os_caption()},
                             {"version", std::string(APP_VERSION)},
                             {"cpu_usage", 0.0},
                             {"memory_usage", 0.0},
                             {"disk_usage", 0.0},
                             {"uptime", 0}};
    // The figures are taken in order; the first one the system refuses ends the measuring.
    auto cpu = platform::cpu_usage_percent(150);
    // A refusal here leaves memory, disk and uptime at zero too, so a zero can also mean "not
    // measured".
    if (!cpu) return s;
    s["cpu_usage"] = one_decimal(*cpu);
    auto mem = platform::memory_usage_percent();
    if (!mem) return s;
    s["memory_usage"] = one_decimal(*mem);
    auto disk = platform::disk_usage_percent();
    if (!disk) return s;
    s["disk_usage"] = one_decimal(*disk);
    auto up = platform::uptime_seconds();
    if (up) s["uptime"] = *up;
    return s;
}

std::string report_host_name() {
    std::string name = platform::host_name();
    if (name.empty()) return "Windows PC";
    return core::utf8_prefix(name, 100);
}

}  // namespace nimbrel::agent
