/*
 * Measures system load as percentages of a total, plus the uptime in whole seconds. The CPU figure
 * compares two readings of running counters and blocks the caller for the sample time, while the
 * others need a single reading. A failed system query gives no value rather than a misleading
 * zero.
 */
#include <windows.h>

#include "platform/platform.h"

namespace nimbrel::platform {

namespace {
unsigned long long ticks(const FILETIME& t) {
    // The high half is widened before the shift, which would otherwise push it out of 32 bits.
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
}  // namespace

std::optional<double> cpu_usage_percent(int sample_ms) {
    FILETIME idle0, kernel0, user0, idle1, kernel1, user1;
    if (!GetSystemTimes(&idle0, &kernel0, &user0)) return std::nullopt;
    Sleep(static_cast<DWORD>(sample_ms > 0 ? sample_ms : 0));
    if (!GetSystemTimes(&idle1, &kernel1, &user1)) return std::nullopt;
    // Kernel time includes the idle time.
    unsigned long long total = (ticks(kernel1) - ticks(kernel0)) + (ticks(user1) - ticks(user0));
    unsigned long long idle = ticks(idle1) - ticks(idle0);
    // If kernel time grew by 900, user by 100 and idle by 700, the total is 1000 and the result
    // 30. A zero total would divide by zero, and idle above total would wrap around.
    if (total == 0 || idle > total) return 0.0;
    return 100.0 * static_cast<double>(total - idle) / static_cast<double>(total);
}

std::optional<double> memory_usage_percent() {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    if (!GlobalMemoryStatusEx(&m) || m.ullTotalPhys == 0) return std::nullopt;
    return 100.0 * static_cast<double>(m.ullTotalPhys - m.ullAvailPhys) / static_cast<double>(m.ullTotalPhys);
}

std::optional<double> disk_usage_percent() {
    std::error_code ec;
    // Measures the volume that holds the current directory.
    auto root = std::filesystem::current_path(ec).root_path();
    if (ec || root.empty()) return std::nullopt;
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(root.wstring().c_str(), &available, &total, &free) || total.QuadPart == 0)
        return std::nullopt;
    return 100.0 * static_cast<double>(total.QuadPart - free.QuadPart) / static_cast<double>(total.QuadPart);
}

std::optional<long long> uptime_seconds() {
    return static_cast<long long>(GetTickCount64() / 1000);
}

}  // namespace nimbrel::platform
