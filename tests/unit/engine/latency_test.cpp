/*
 * Checks how the engine measures latency and picks a server by it, using loopback connections.
 * ping_stats turns samples into a ping and a jitter, measure_ping takes TCP samples and tries HTTP
 * when it has none, and find_best_server compares servers and reports through the event queue. The
 * measure_ping tests take a FakeClock, so pauses are counted instead of waited for.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "core/event_queue.h"
#include "engine/latency_stats.h"
#include "engine_fixture.h"
#include "local_server.h"

using namespace nimbrel;
namespace nt = nimbrel::testing;
using nimbrel::engine::Json;

TEST(PingStats, MedianIsTheUpperMiddleAndJitterTheMeanSortedGap) {
    struct Case {
        std::vector<double> samples;
        // Sorted, the first row is 10, 11, 12, 13, 30: the middle is 12 and the gaps 1, 1, 1, 17
        // average 5. Of two samples the larger is the ping, whichever came first. One sample has
        // no gap, hence jitter 0; no samples give -1 for both.
        double ping, jitter;
    } cases[] = {
        {{10, 12, 11, 30, 13}, 12, 5}, {{10, 20}, 20, 10}, {{20, 10}, 20, 10}, {{7}, 7, 0}, {{}, -1, -1},
    };
    for (const auto& c : cases) {
        auto [ping, jitter] = engine::ping_stats(c.samples);
        EXPECT_DOUBLE_EQ(ping, c.ping);
        EXPECT_DOUBLE_EQ(jitter, c.jitter);
    }
}

TEST(Latency, DeadServerStopsAfterThreeFailuresAndTriesHttpOnce) {
    auto clock = std::make_shared<nt::FakeClock>();
    core::EventQueue q;
    nt::ScriptedEngine engine(nullptr, &q, clock);
    Json server = {{"server", "http://127.0.0.1:" + std::to_string(nt::closed_port())}};
    auto [ping, jitter] = engine.measure_ping(server);
    EXPECT_EQ(ping, -1.0);
    EXPECT_EQ(jitter, -1.0);
    EXPECT_EQ(clock->sleeps, 2);  // pauses between the three attempts only
    // This is the HTTP attempt; the three TCP attempts are not part of the count.
    EXPECT_EQ(engine.connections_opened(), 1u);
}

TEST(Latency, StopBeforeSamplingTakesNoTcpSampleButStillTriesHttpOnce) {
    nt::LocalServer server;
    auto clock = std::make_shared<nt::FakeClock>();
    core::EventQueue q;
    nt::ScriptedEngine engine(nullptr, &q, clock);
    engine.stop_event = true;
    engine.measure_ping({{"server", server.base()}, {"ping_url", "empty.php"}});
    EXPECT_EQ(clock->sleeps, 0);
    EXPECT_EQ(engine.connections_opened(), 1u);
}

TEST(Latency, TcpProbeReachesIpv4AndIpv6Listeners) {
    namespace net = platform::net;
    nt::LocalServer v4;
    net::Handle v6 = net::listen_loopback(0, 16, true);
    if (v6 == net::INVALID_HANDLE) GTEST_SKIP() << "no IPv6 loopback here";
    engine::SpeedTestEngine engine;
    EXPECT_TRUE(engine._tcp_ping(v4.base()).has_value());
    // Nothing accepts on v6 or speaks TLS: the system completes the TCP handshake for a listening
    // socket, and the probe needs no more than that.
    EXPECT_TRUE(engine._tcp_ping("https://[::1]:" + std::to_string(net::local_port(v6)) + "/").has_value());
    EXPECT_FALSE(engine._tcp_ping("https://127.0.0.1:" + std::to_string(nt::closed_port())).has_value());
    EXPECT_FALSE(engine._tcp_ping("https:///garbage.php").has_value());
    net::close(v6);
}

TEST(Selection, PicksTheReachableServerAndLeavesTheListUntouched) {
    nt::LocalServer live;
    core::EventQueue q;
    engine::SpeedTestEngine engine(nullptr, &q);
    std::vector<Json> list = {
        {{"id", 1},
         {"name", "dead"},
         {"server", "http://127.0.0.1:" + std::to_string(nt::closed_port())},
         {"ping", -1.0},
         {"jitter", -1.0}},
        {{"id", 2}, {"name", "live"}, {"server", live.base()}, {"ping", -1.0}, {"jitter", -1.0}},
        {{"id", 3}, {"name", "no host"}, {"server", ""}, {"ping", -1.0}, {"jitter", -1.0}},
    };
    engine.set_servers(list);
    // With nullopt the search runs over the list given to set_servers.
    auto chosen = engine.find_best_server(std::nullopt, false);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ((*chosen)["name"], "live");
    EXPECT_GE((*chosen)["ping"].get<double>(), 0.0);
    EXPECT_GE((*chosen)["jitter"].get<double>(), 0.0);
    // The measured values go into the returned copy; the engine's own entries keep -1.
    for (const auto& s : engine.servers())
        EXPECT_EQ(s["ping"], -1.0);

    auto events = nt::drain(q);
    // One event for the start of the search and one for the choice; the unreachable servers add
    // none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<core::StatusEvent>(events[0]).text, "Поиск оптимального сервера…");
    EXPECT_TRUE(std::get<core::StatusEvent>(events[1]).text.starts_with("Сервер: live · "));
}

TEST(Selection, NothingReachableGivesNothingAndOnlyTheSearchStatus) {
    core::EventQueue q;
    engine::SpeedTestEngine engine(nullptr, &q);
    std::vector<Json> list = {{{"name", "dead"}, {"server", "http://127.0.0.1:" + std::to_string(nt::closed_port())}}};
    EXPECT_FALSE(engine.find_best_server(list, false).has_value());
    auto events = nt::drain(q);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<core::StatusEvent>(events[0]).text, "Поиск оптимального сервера…");
}

TEST(Selection, ServersThatAnsweredAreUsedWhenAProbeOutlastsTheLimit) {
    // One probe hangs past the 6-s collection limit, the way a name that resolves slowly does; its answer,
    // though the fastest, comes too late to count, and the server that answered in time is chosen.
    nt::LocalServer live;
    core::EventQueue q;
    engine::SpeedTestEngine engine(nullptr, &q);
    auto release = std::make_shared<std::promise<void>>();
    // std::function needs a copyable callable, which a shared_future allows and a plain future
    // does not. Captured by value, it stays usable for a probe that is still waiting when the
    // search returns.
    std::shared_future<void> released = release->get_future().share();
    engine.set_selection_probe([released, live_base = live.base()](const std::string& base) -> std::optional<double> {
        if (base == live_base) return 5.0;
        released.wait();
        // Lower than 5.0, so the slow server would win if its answer were counted.
        return 1.0;
    });
    std::vector<Json> list = {{{"name", "slow"}, {"server", "https://slow.example"}},
                              {{"name", "live"}, {"server", live.base()}}};
    auto chosen = engine.find_best_server(list, false);
    // Any earlier and the slow probe could answer in time. It comes ahead of ASSERT_TRUE, which
    // would leave the test on failure and skip it.
    release->set_value();
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ((*chosen)["name"], "live");
    EXPECT_GE((*chosen)["ping"].get<double>(), 0.0);
}
