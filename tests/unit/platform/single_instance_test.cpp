#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../core/temp_home.h"
#include "platform/platform.h"

using nimbrel::platform::SingleInstance;

TEST(SingleInstance, SecondStartIsRefusedAndWakesTheFirst) {
    nimbrel::testing::TempHome home;
    ::setenv("XDG_RUNTIME_DIR", home.root().c_str(), 1);
    const std::string name = "nbl-test-instance";
    auto first = SingleInstance::acquire(name, "Nimbrel Agent 2.2.0");
    ASSERT_TRUE(first);
    std::atomic<int> shown{0};
    first->on_activate([&] { ++shown; });

    // flock is per open file description, so a second acquire in this process behaves like another process.
    EXPECT_EQ(SingleInstance::acquire(name, "Nimbrel Agent 2.2.0"), nullptr);
    for (int i = 0; i < 200 && shown == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(shown.load(), 1);

    first.reset();
    EXPECT_TRUE(SingleInstance::acquire(name, "Nimbrel Agent 2.2.0"));
    ::unsetenv("XDG_RUNTIME_DIR");
}

// A start that was told to wait (the relaunch after an update) takes over once the running instance ends, and
// does not ask that quitting instance to show itself.
TEST(SingleInstance, WaitingStartTakesOverWhenTheHolderEnds) {
    nimbrel::testing::TempHome home;
    ::setenv("XDG_RUNTIME_DIR", home.root().c_str(), 1);
    const std::string name = "nbl-test-instance-wait";
    auto first = SingleInstance::acquire(name, "Nimbrel Agent 2.2.0");
    ASSERT_TRUE(first);
    std::atomic<int> shown{0};
    first->on_activate([&] { ++shown; });

    std::atomic<bool> acquiring{false};
    std::thread holder_quits([&] {
        while (!acquiring.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first.reset();
    });
    acquiring = true;
    auto second = SingleInstance::acquire(name, "Nimbrel Agent 2.2.0", std::chrono::seconds(30));
    holder_quits.join();
    EXPECT_TRUE(second);
    EXPECT_EQ(shown.load(), 0);
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, WaitingStartGivesUpWhenTheHolderStays) {
    nimbrel::testing::TempHome home;
    ::setenv("XDG_RUNTIME_DIR", home.root().c_str(), 1);
    const std::string name = "nbl-test-instance-stays";
    auto first = SingleInstance::acquire(name, "Nimbrel Agent 2.2.0");
    ASSERT_TRUE(first);
    std::atomic<int> shown{0};
    first->on_activate([&] { ++shown; });

    EXPECT_EQ(SingleInstance::acquire(name, "Nimbrel Agent 2.2.0", std::chrono::milliseconds(300)), nullptr);
    for (int i = 0; i < 200 && shown == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(shown.load(), 1) << "the instance that stays is asked to come forward";
    ::unsetenv("XDG_RUNTIME_DIR");
}
