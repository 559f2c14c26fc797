/*
 * Drives whole runs, latency check, download and upload, and compares the posted events and the
 * returned record with what is expected. Latency is asked of a loopback server, while the
 * transfers are scripted and advance a fake clock. Each test drains the queue after the run and
 * turns the events into short strings or looks for particular kinds. Success, phase length,
 * failure and cancellation each have a test, and a run that fails or is cancelled returns no
 * record.
 */
#include <gtest/gtest.h>

#include "../core/temp_home.h"
#include "core/config.h"
#include "core/format.h"
#include "engine_fixture.h"
#include "local_server.h"

using namespace nimbrel;
namespace nt = nimbrel::testing;
using nimbrel::engine::Json;

namespace {

// Gives the event's kind, followed by a colon and its text, phase or message for the four kinds
// that are told apart by it. Other kinds, such as ping and tick, stay bare, and the expected lists
// rely on that.
std::string describe(const core::Event& e) {
    std::string s(core::event_kind(e));
    if (auto* st = std::get_if<core::StatusEvent>(&e)) s += ":" + st->text;
    if (auto* p = std::get_if<core::PhaseEvent>(&e)) s += ":" + p->phase;
    if (auto* d = std::get_if<core::PhaseDoneEvent>(&e)) s += ":" + d->phase;
    if (auto* er = std::get_if<core::ErrorEvent>(&e)) s += ":" + er->message;
    return s;
}

// Event kinds in order, with runs of ticks folded into one entry.
std::vector<std::string> sequence(const std::vector<core::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        std::string d = describe(e);
        // Only neighbouring ticks are folded, so the ticks of the download and of the upload
        // remain two entries. Their number depends on the phase length and would make the lists
        // brittle.
        if (d == "tick" && !out.empty() && out.back() == "tick") continue;
        out.push_back(d);
    }
    return out;
}

// Takes the elapsed time of the phase's last tick as its length; a phase without ticks gives 0.
double phase_length(const std::vector<core::Event>& events, const std::string& phase) {
    double last = 0;
    for (const auto& e : events)
        if (auto* t = std::get_if<core::TickEvent>(&e); t && t->phase == phase) last = t->elapsed;
    return last;
}

// What one run needs besides the engine. It must be declared before the engine, which keeps a
// pointer to the queue, so that it is destroyed after it. The record can only be built once the
// server has its port.
struct Stage {
    nt::LocalServer server;
    std::shared_ptr<nt::FakeClock> clock = std::make_shared<nt::FakeClock>();
    core::EventQueue q;
    Json record() const { return {{"id", 7}, {"name", "Local"}, {"server", server.base()}, {"ping_url", "empty.php"}}; }
};

}  // namespace

// The full list is compared, so an extra, missing or misplaced event fails as well. The download
// must be finished before the upload is announced, and the final status comes last.
TEST(RunTest, SuccessfulRunPostsTheEventsInOrderAndReturnsTheRecord) {
    Stage run;
    nt::ScriptedEngine engine(nullptr, &run.q, run.clock);
    engine.rate = [](double) { return 50.0; };
    // Taken before the run, as a lower bound for the record's timestamp.
    long long before = core::now_ts();
    auto result = engine.run_test(run.record(), 4.0);
    ASSERT_TRUE(result.has_value());

    std::vector<std::string> expected = {"status:Проверка задержки: Local",
                                         "ping",
                                         "status:Скачивание",
                                         "phase:download",
                                         "tick",
                                         "phase_done:download",
                                         "status:Отдача",
                                         "phase:upload",
                                         "tick",
                                         "phase_done:upload",
                                         "status:Замер завершён"};
    EXPECT_EQ(sequence(nt::drain(run.q)), expected);

    const Json& r = *result;
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it)
        keys.push_back(it.key());
    // The keys are expected in the order of insertion; a JSON object that sorts them would put
    // jitter before ping.
    EXPECT_EQ(keys, (std::vector<std::string>{"dl", "ul", "ping", "jitter", "server_id", "server", "server_url",
                                              "timestamp", "version"}));
    EXPECT_NEAR(r["dl"].get<double>(), 50.0, 0.01);
    EXPECT_NEAR(r["ul"].get<double>(), 50.0, 0.01);
    double ping = r["ping"].get<double>();
    // The ping must already be rounded to two decimals.
    EXPECT_EQ(ping, std::round(ping * 100) / 100);
    EXPECT_GT(ping, 0.0);
    EXPECT_EQ(r["server_id"], 7);
    EXPECT_EQ(r["server"], "Local");
    EXPECT_EQ(r["server_url"], run.server.base());
    EXPECT_GE(r["timestamp"].get<long long>(), before);
    EXPECT_EQ(r["version"], "2.2.0");
}

// An argument outside 4 to 30 s is pulled to the nearer limit: 100 becomes 30 and 1 becomes 4.
// Without an argument the setting decides, also when it is numeric text such as "6". A setting of
// 0, or no store at all, gives the default of 10.
TEST(RunTest, PhaseLengthComesFromTheArgumentOrSettingAndIsClamped) {
    nt::TempHome home;
    struct Case {
        std::optional<double> seconds;
        Json setting;  // null: engine without a configuration store
        double length;
    } cases[] = {
        {100.0, nullptr, 30},
        {1.0, nullptr, 4},
        {std::nullopt, nullptr, 10},
        {std::nullopt, 15, 15},
        {std::nullopt, "6", 6},
        {std::nullopt, 0, 10},
        // Not finite: the default, never a phase without end.
        {std::nullopt, "nan", 10},
        {std::nullopt, "inf", 10},
        {std::nullopt, "-inf", 10},
        {std::numeric_limits<double>::quiet_NaN(), nullptr, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.dump());
        Stage run;
        core::Config config;
        config.set("test_seconds", c.setting, false);
        // With a null setting the engine gets no store, so the value set above plays no part.
        nt::ScriptedEngine engine(c.setting.is_null() ? nullptr : &config, &run.q, run.clock);
        ASSERT_TRUE(engine.run_test(run.record(), c.seconds).has_value());
        // One phase is enough to read the length from; the upload is not looked at.
        double length = phase_length(nt::drain(run.q), "download");
        EXPECT_GE(length, c.length - 1e-9);
        EXPECT_LT(length, c.length + 0.081);
    }
}

// The three failures come from different stages: choosing a server from the list, measuring
// latency to a named server, and reading the phase length. Each must end in exactly one error
// event.
TEST(RunTest, FailuresPostOneErrorAndReturnNothing) {
    nt::TempHome home;
    int dead = nt::closed_port();
    struct Case {
        const char* name;
        std::vector<Json> servers;  // engine's list, used when `direct` is null
        Json direct;                // a server named by the caller
        Json test_seconds;
        std::string error;
    } cases[] = {
        {"no reachable server",
         {{{"name", "d"}, {"server", "http://127.0.0.1:" + std::to_string(dead)}}},
         nullptr,
         nullptr,
         "Нет доступных серверов"},
        {"server without latency answer",
         {},
         {{"name", "d"}, {"server", "http://127.0.0.1:" + std::to_string(dead)}},
         nullptr,
         "Сервер не отвечает"},
        {"test_seconds not a number", {}, nullptr, "abc", "Ошибка замера: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage run;
        core::Config config;
        config.set("test_seconds", c.test_seconds, false);
        nt::ScriptedEngine engine(&config, &run.q, run.clock);
        engine.set_servers(c.servers);
        std::optional<Json> server = c.direct;
        // An empty optional makes the engine choose from its own list, which holds only the dead
        // server. The case with a bad setting gets the working loopback server, so that nothing
        // but the setting can fail.
        if (c.direct.is_null()) server = c.servers.empty() ? std::optional<Json>(run.record()) : std::nullopt;
        std::optional<double> seconds;
        // The bad setting is only read when no length is passed, so that case leaves the argument
        // empty.
        if (!c.test_seconds.is_string()) seconds = 4.0;
        EXPECT_FALSE(engine.run_test(server, seconds).has_value());
        auto events = nt::drain(run.q);
        int errors = 0;
        for (const auto& e : events) {
            if (auto* er = std::get_if<core::ErrorEvent>(&e)) {
                ++errors;
                // Only the beginning is compared, because the message for a bad setting goes on
                // after the colon.
                EXPECT_TRUE(er->message.starts_with(c.error)) << er->message;
            }
            // The run must fail before a transfer phase is announced.
            EXPECT_FALSE(std::holds_alternative<core::PhaseEvent>(e));
        }
        EXPECT_EQ(errors, 1);
    }
}

// The cancel comes from inside the run, through the clock's sleep hook during latency or the
// phase-time hook during the download, because run_test blocks this thread until it ends.
TEST(RunTest, CancelEndsTheRunWithNothingAndTheCancelStatusLast) {
    // Cancelled while latency is measured: no phase starts. Cancelled 2.5 s into the download: its phase_done
    // is posted, no upload follows. A silent run posts nothing but the cancel status.
    struct Case {
        const char* name;
        bool during_latency;
        bool silent;
        std::vector<std::string> must_have, must_not_have;
    } cases[] = {
        {"latency", true, false, {}, {"phase:download", "phase:upload"}},
        {"download", false, false, {"phase:download", "phase_done:download"}, {"phase:upload"}},
        {"latency, silent", true, true, {}, {"phase:download", "ping"}},
        {"download, silent", false, true, {}, {"phase_done:download", "tick"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        nt::ScriptedEngine engine(nullptr, &stage.q, stage.clock);
        engine.rate = [](double) { return 10.0; };
        bool cancelled = false;
        // The hook already on the clock is kept and still called on every sleep, so the clock goes
        // on working as before. It is called without a check, so one has to be set by now.
        auto inner = stage.clock->on_sleep;
        stage.clock->on_sleep = [&](double now, double step) {
            // The engine has no state until a phase begins, which is how a sleep during the
            // latency check is recognised.
            if (!cancelled && c.during_latency && !engine.state) {
                engine.cancel();
                cancelled = true;
            }
            inner(now, step);
        };
        engine.on_phase_time = [&](double t) {
            // The download comes first, so it is the phase that reaches 2.5 s; the flag keeps the
            // cancel from being repeated.
            if (!cancelled && !c.during_latency && t >= 2.5) {
                engine.cancel();
                cancelled = true;
            }
        };
        EXPECT_FALSE(engine.run_test(stage.record(), 4.0, c.silent).has_value());
        // Guards against a run that returned nothing for some other reason, without the cancel
        // having happened.
        EXPECT_TRUE(cancelled);
        auto seq = sequence(nt::drain(stage.q));
        ASSERT_FALSE(seq.empty());
        EXPECT_EQ(seq.back(), "status:Замер отменён");
        if (c.silent) EXPECT_EQ(seq.size(), 1u);
        for (const auto& s : c.must_have)
            EXPECT_NE(std::find(seq.begin(), seq.end(), s), seq.end()) << s;
        for (const auto& s : c.must_not_have)
            EXPECT_EQ(std::find(seq.begin(), seq.end(), s), seq.end()) << s;
    }
}
