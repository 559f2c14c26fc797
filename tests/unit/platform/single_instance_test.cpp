#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../core/temp_home.h"
#include "platform/platform.h"

using nimbrel::platform::SingleInstance;

namespace {

constexpr const char* kTitle = "Nimbrel Agent 2.2.0";

// A first instance holding the lock in a private runtime folder, counting the requests to show itself.
class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", home_.root().c_str(), 1);
        first = SingleInstance::acquire(name, kTitle);
        ASSERT_TRUE(first);
        first->on_activate([this] { ++shown; });
    }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

    // The activation arrives on the listener's thread.
    int shown_after_a_while() {
        for (int i = 0; i < 200 && shown == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return shown.load();
    }

    nimbrel::testing::TempHome home_;
    const std::string name = "nbl-test-instance";
    std::unique_ptr<SingleInstance> first;
    std::atomic<int> shown{0};
};

}  // namespace

TEST_F(SingleInstanceTest, SecondStartIsRefusedAndWakesTheFirst) {
    // flock is per open file description, so a second acquire in this process behaves like another process.
    EXPECT_EQ(SingleInstance::acquire(name, kTitle), nullptr);
    EXPECT_EQ(shown_after_a_while(), 1);

    first.reset();
    EXPECT_TRUE(SingleInstance::acquire(name, kTitle));
}

// A second start while the first is still building its window (nothing registered yet) is kept for the window,
// not lost; once the window has gone (callback cleared) nothing is delivered to it any more.
TEST_F(SingleInstanceTest, RequestBeforeTheWindowRegisteredIsDeliveredOnRegistration) {
    first.reset();
    first = SingleInstance::acquire(name, kTitle);
    ASSERT_TRUE(first);
    EXPECT_EQ(SingleInstance::acquire(name, kTitle), nullptr);
    // Time for the listener to take the request while nobody is registered.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first->on_activate([this] { ++shown; });
    EXPECT_EQ(shown.load(), 1);

    first->on_activate(nullptr);
    EXPECT_EQ(SingleInstance::acquire(name, kTitle), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(shown.load(), 1);
}

// A start that was told to wait (the relaunch after an update) takes over once the running instance ends, and
// does not ask that quitting instance to show itself.
TEST_F(SingleInstanceTest, WaitingStartTakesOverWhenTheHolderEnds) {
    std::atomic<bool> acquiring{false};
    std::thread holder_quits([&] {
        while (!acquiring.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first.reset();
    });
    acquiring = true;
    auto second = SingleInstance::acquire(name, kTitle, std::chrono::seconds(30));
    holder_quits.join();
    EXPECT_TRUE(second);
    EXPECT_EQ(shown.load(), 0);
}

TEST_F(SingleInstanceTest, WaitingStartGivesUpWhenTheHolderStays) {
    EXPECT_EQ(SingleInstance::acquire(name, kTitle, std::chrono::milliseconds(300)), nullptr);
    EXPECT_EQ(shown_after_a_while(), 1) << "the instance that stays is asked to come forward";
}
