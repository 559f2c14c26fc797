/*
 * Implements the clock on the system's monotonic time, so setting the wall clock does not disturb
 * measured intervals.
 */
#include "engine/clock.h"

#include <chrono>
#include <thread>

namespace nimbrel::engine {

double SteadyClock::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SteadyClock::sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace nimbrel::engine
