/*
 * Plays both sides of the single-instance rule: this process holds the instance and owns a
 * minimized window, while child processes try to acquire the same name and report the outcome as
 * their exit code.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "win32_test_support.h"

using nimbrel::platform::SingleInstance;
using namespace nimbrel::testing;

TEST(Win32SingleInstance, ASecondProcessSeesTheMutexRestoresTheWindowAndWakesTheFirst) {
    // The process id keeps two runs of the tests from sharing a name.
    const std::string id = std::to_string(GetCurrentProcessId());
    const std::string name = "NimbrelTest_SingleInstance_" + id;
    const std::string title = "Nimbrel Agent test " + id;

    auto first = SingleInstance::acquire(name, title);
    ASSERT_TRUE(first);
    std::atomic<int> activated{0};
    first->on_activate([&] { ++activated; });

    // The title must equal the one given to acquire, as the child receives only the name and the
    // title.
    HWND window = CreateWindowExW(0, L"STATIC", widen(title).c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                  nullptr, nullptr, nullptr);
    ASSERT_TRUE(window);
    ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(window));

    EXPECT_EQ(run_child({kAcquireRole, widen(name), widen(title)}), kChildRefused);
    EXPECT_FALSE(IsIconic(window)) << "the running window is restored by the second start";
    // Allows up to 5 seconds, 200 rounds of 25 ms, because the notification may arrive after the
    // child has exited.
    for (int i = 0; i < 200 && activated == 0; ++i)
        Sleep(25);
    EXPECT_EQ(activated.load(), 1);

    // A start told to wait (the relaunch after an update) gives up on a holder that stays, and takes over from
    // one that ends while it waits.
    EXPECT_EQ(run_child({kAcquireRole, widen(name), widen(title), L"200"}), kChildRefused);
    // The release needs its own thread, since this one is blocked in run_child. The delay gives
    // the child time to start waiting.
    std::thread quits([&] {
        Sleep(500);
        first.reset();
    });
    EXPECT_EQ(run_child({kAcquireRole, widen(name), widen(title), L"30000"}), kChildAcquired);
    quits.join();

    EXPECT_EQ(run_child({kAcquireRole, widen(name), widen(title)}), kChildAcquired)
        << "the instance is free once its holder is gone";
    DestroyWindow(window);
}
