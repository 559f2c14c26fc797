/*
 * Runs single transfer phases of the engine against a fake clock and a scripted transfer rate, so
 * that speeds and tick times can be predicted without a network. The rate function stands for the
 * link, run_phase returns the measured speed, and the queue collects the ticks and the closing
 * event. The remaining tests look at how many workers a phase starts, from the setting or from an
 * explicit argument.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "../core/temp_home.h"
#include "core/config.h"
#include "engine_fixture.h"

using namespace nimbrel;
namespace nt = nimbrel::testing;
using nimbrel::engine::Json;

namespace {

const Json SERVER = {{"name", "S"}, {"server", "https://speed.example"}};

std::vector<core::TickEvent> ticks_of(const std::vector<core::Event>& events) {
    std::vector<core::TickEvent> out;
    for (const auto& e : events)
        if (auto* t = std::get_if<core::TickEvent>(&e)) out.push_back(*t);
    return out;
}

}  // namespace

// The expected warm-ups fit 30% of the phase length held between 0.8 and 2.0 s: 2 s gives 0.6,
// raised to 0.8; 4 s gives 1.2; 10 s gives 3.0, lowered to 2.0.
TEST(Phase, OnlyBytesAfterTheWarmUpCountAndTicksFollowIt) {
    struct Case {
        double seconds, warmup;
    } cases[] = {{2, 0.8}, {4, 1.2}, {5, 1.5}, {10, 2.0}, {15, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("seconds " + std::to_string(c.seconds));
        auto clock = std::make_shared<nt::FakeClock>();
        core::EventQueue q;
        nt::ScriptedEngine engine(nullptr, &q, clock);
        // Slow start is fast here: whatever the warm-up carried must not show in the result.
        engine.rate = [&](double t) { return t < c.warmup ? 800.0 : 100.0; };
        double speed = engine.run_phase("download", SERVER, c.seconds);
        EXPECT_NEAR(speed, 100.0, 0.5);

        auto events = nt::drain(q);
        ASSERT_FALSE(events.empty());
        auto* done = std::get_if<core::PhaseDoneEvent>(&events.back());
        ASSERT_NE(done, nullptr);
        // Exact equality: the event must carry the very value that run_phase returned.
        EXPECT_EQ(done->speed, speed);

        auto ticks = ticks_of(events);
        ASSERT_GT(ticks.size(), 10u);
        for (const auto& t : ticks) {
            if (t.elapsed < c.warmup - 1e-9) {
                EXPECT_EQ(t.speed, 0.0) << t.elapsed;
                EXPECT_EQ(t.progress, 0.0) << t.elapsed;
            }
            // The margins after the warm-up leave a few ticks for progress to start and for the
            // shown speed to settle.
            if (t.elapsed > c.warmup + 0.17) EXPECT_GT(t.progress, 0.0) << t.elapsed;
            if (t.elapsed > c.warmup + 0.33) EXPECT_NEAR(t.speed, 100.0, 1.0) << t.elapsed;
        }
        EXPECT_EQ(ticks.back().progress, 1.0);
        EXPECT_GE(ticks.back().elapsed, c.seconds - 1e-9);
        // The phase ends on the first tick at or past its length, so it may overrun by one step of
        // about 0.08 s.
        EXPECT_LT(ticks.back().elapsed, c.seconds + 0.081);
    }
}

// A rate of 250000 is reported as exactly 100000, and an idle link as exactly 0.
TEST(Phase, ExtremeRatesAreClampedOrZero) {
    struct Case {
        double rate, expected;
    } cases[] = {{250000.0, 100000.0}, {0.0, 0.0}};
    for (const auto& c : cases) {
        auto clock = std::make_shared<nt::FakeClock>();
        core::EventQueue q;
        nt::ScriptedEngine engine(nullptr, &q, clock);
        engine.rate = [&](double) { return c.rate; };
        EXPECT_EQ(engine.run_phase("upload", SERVER, 4), c.expected);
    }
}

TEST(Phase, CancelEndsThePhaseWithBytesOverTheTimeThatElapsed) {
    // Cancelled in the warm-up: everything since the phase start, over the time up to the end of the tear-down.
    // Cancelled in the window: bytes since the warm-up, over the time since the warm-up ended.
    struct Case {
        double cancel_at, warmup_counted;
    } cases[] = {{0.5, 0.0}, {5.0, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("cancel at " + std::to_string(c.cancel_at));
        auto clock = std::make_shared<nt::FakeClock>();
        core::EventQueue q;
        nt::ScriptedEngine engine(nullptr, &q, clock);
        engine.rate = [](double) { return 80.0; };
        double cancelled_at = -1;
        // Passes come in steps, so the time of the pass that really cancelled is kept and used for
        // the expected speed instead of cancel_at.
        engine.on_phase_time = [&](double t) {
            if (cancelled_at < 0 && t >= c.cancel_at) {
                cancelled_at = t;
                engine.cancel();
            }
        };
        double speed = engine.run_phase("download", SERVER, 10);
        ASSERT_GT(cancelled_at, 0);
        double moved = cancelled_at - c.warmup_counted;
        // The 0.05 s is the tear-down, which adds time but no bytes. A cancel at 5.0 leaves 3 s
        // after the warm-up: 80 * 3 / 3.05, about 78.7.
        EXPECT_NEAR(speed, 80.0 * moved / (moved + 0.05), 0.2);
        // A cancel must not linger, or it would also stop the next phase.
        EXPECT_FALSE(engine.stop_event.load());
        EXPECT_TRUE(std::holds_alternative<core::PhaseDoneEvent>(nt::drain(q).back()));
    }
}

// Uploads get three quarters of the setting, taken before the cap: 200 gives 150, capped to 96,
// not 72. A setting of 1 is raised to 2 downloads and 12 uploads. Zero, null and text that is no
// number fall back to 32 and 24, while "48" is read as a number.
TEST(Phase, WorkerCountsFollowTheThreadsSetting) {
    nt::TempHome home;
    core::Config config;
    struct Case {
        Json threads;
        int download, upload;
    } cases[] = {
        {16, 16, 12}, {24, 24, 18}, {32, 32, 24},    {48, 48, 36},   {64, 64, 48}, {200, 96, 96},
        {0, 32, 24},  {"", 32, 24}, {"abc", 32, 24}, {"48", 48, 36}, {1, 2, 12},   {nullptr, 32, 24},
    };
    for (const auto& c : cases) {
        config.set("threads", c.threads, false);
        engine::SpeedTestEngine engine(&config);
        EXPECT_EQ(engine.worker_counts(), std::make_pair(c.download, c.upload)) << c.threads.dump();
    }
    engine::SpeedTestEngine no_config;
    EXPECT_EQ(no_config.worker_counts(), std::make_pair(32, 24));
}

// An explicit count is held between 2 and 96 for either direction, so the upload minimum of 12
// does not apply to it. Without a count the default of 24 uploads is used.
TEST(Phase, ExplicitWorkerCountIsClamped) {
    auto clock = std::make_shared<nt::FakeClock>();
    nt::ScriptedEngine engine(nullptr, nullptr, clock);
    engine.run_phase("download", SERVER, 4, 200, true);
    engine.run_phase("upload", SERVER, 4, 1, true);
    engine.run_phase("upload", SERVER, 4, std::nullopt, true);
    using P = std::pair<std::string, size_t>;
    EXPECT_EQ(engine.started, (std::vector<P>{{"download", 96}, {"upload", 2}, {"upload", 24}}));
}
