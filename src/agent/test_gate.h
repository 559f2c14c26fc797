// The one-measurement-at-a-time rule shared by user-started and remote measurements.
#pragma once

#include <atomic>
#include <mutex>

namespace nimbrel::agent {

struct TestGate {
    // Held by the one running measurement; never waited for, only tried.
    std::mutex test_lock;
    // A user-started measurement is under way (set before its worker takes the lock).
    std::atomic<bool> is_testing{false};
};

}  // namespace nimbrel::agent
