/*
 * Runs 20 short jobs on a pool of three and records the highest number seen running at once, which
 * must be 2 or 3; each result is read through its own future.
 */
#include "core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>

TEST(ThreadPool, RunsAtMostItsSizeAtOnceAndDeliversResults) {
    std::atomic<int> running{0}, peak{0};
    std::vector<std::future<int>> results;
    {
        nimbrel::core::ThreadPool pool(3);
        for (int i = 0; i < 20; ++i)
            results.push_back(pool.submit([&, i] {
                int now = ++running;
                int seen = peak.load();
                // A failed exchange reloads seen, so a higher value stored by another job is never
                // overwritten with a lower one.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --running;
                return i * i;
            }));
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(results[i].get(), i * i);
    }
    EXPECT_LE(peak.load(), 3);
    EXPECT_GE(peak.load(), 2);
}
