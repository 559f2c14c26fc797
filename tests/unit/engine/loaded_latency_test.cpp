/*
 * Checks how latency probes taken during a transfer become figures and text. Samples go through
 * latency_under_load into one PhaseLoad per direction, and a LoadedLatency holding both is
 * rendered as JSON and as a one-line Russian summary. Two supporting measures are covered beside
 * it: the share of retransmitted segments between two tally snapshots, and LoadShare, which
 * decides from byte counts whether a phase was loaded for long enough. The tally and run tests
 * need a loopback server; the others are plain calculations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

#include "engine/loaded_latency.h"
#include "engine/segment_tally.h"
#include "engine/tcp_socket.h"
#include "engine_fixture.h"
#include "local_server.h"

using namespace nimbrel;
namespace nt = nimbrel::testing;
using engine::LoadedLatency;
using engine::PhaseLoad;
using engine::SegmentTally;
using nimbrel::engine::Json;

namespace {

// Returns the multiples 1*step to n*step in ascending order, so one_to(10, 10) is 10, 20, ... 100.
std::vector<double> one_to(int n, double step) {
    std::vector<double> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 1.0);
    for (auto& x : v)
        x *= step;
    return v;
}

}  // namespace

// The p90 is a real sample, the one at rank ceil(0.9 * n) of the sorted list, while the median may
// be a mean of two. Five samples give rank 5, so 50; ten give rank 9, so 90; twenty give rank 18.
// In the outlier case 900 sits at rank 10, above the one reported.
TEST(LoadedLatency, MedianNinetiethPercentileAndRoundTripsPerMinute) {
    struct Case {
        const char* name;
        std::vector<double> samples;
        double median, p90;
    } cases[] = {
        {"one", {40}, 40, 40},
        {"even count: mean of the middle pair", {20, 10}, 15, 20},
        {"odd count, unsorted", {50, 10, 30, 20, 40}, 30, 50},
        {"ten", one_to(10, 10), 55, 90},
        {"twenty", one_to(20, 1), 10.5, 18},
        {"one outlier moves the p90, not the median", {20, 21, 22, 23, 24, 25, 26, 27, 28, 900}, 24.5, 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhaseLoad p = engine::latency_under_load(c.samples);
        EXPECT_EQ(p.probes, static_cast<int>(c.samples.size()));
        // The optionals are dereferenced below, so a missing figure has to stop the test here.
        ASSERT_TRUE(p.median_ms && p.p90_ms && p.rpm);
        EXPECT_DOUBLE_EQ(*p.median_ms, c.median);
        EXPECT_DOUBLE_EQ(*p.p90_ms, c.p90);
        EXPECT_DOUBLE_EQ(*p.rpm, 60000.0 / c.median);
    }
}

// Without samples the figures stay unset, because 0 ms would read as a perfect line. The rest of
// the test fills only the upload side and follows both directions into the JSON and the summary
// line.
TEST(LoadedLatency, NoAnswersGiveNoFigureNotZero) {
    PhaseLoad p = engine::latency_under_load({});
    EXPECT_EQ(p.probes, 0);
    EXPECT_FALSE(p.median_ms);
    EXPECT_FALSE(p.p90_ms);
    EXPECT_FALSE(p.rpm);

    LoadedLatency load;
    load.up = engine::latency_under_load({30, 50});
    // Has more digits than the JSON keeps: six decimals turn it into 0.012346.
    load.up.retrans = 0.0123456789;
    load.up.opened = 3;
    load.up.requests = 9;
    load.up.reused = 6;
    Json j = engine::loaded_latency_json(load);
    // Comparing the dumped text pins key order and number types too: the median prints as 40.0,
    // but the round trips, 60000 / 40, as the integer 1500.
    EXPECT_EQ(j.dump(), R"({"latency_down":{"median_ms":null,"p90_ms":null,"probes":0,"timeouts":0,"rpm":null},)"
                        R"("latency_up":{"median_ms":40.0,"p90_ms":50.0,"probes":2,"timeouts":0,"rpm":1500},)"
                        R"("retrans_up":0.012346,"ul_counted":"acknowledged",)"
                        R"("connections_down":{"opened":0,"requests":0,"reused":0},)"
                        R"("connections_up":{"opened":3,"requests":9,"reused":6}})");
    load.up.counted_as_sent = true;
    EXPECT_EQ(engine::loaded_latency_json(load)["ul_counted"], "sent");
    EXPECT_EQ(engine::loaded_latency_line(load), "Задержка под нагрузкой: ↓ — · ↑ 40 мс");
    // The summary rounds to one decimal and drops a zero one: 3.14 becomes 3.1, while 40 stays 40.
    load.down = engine::latency_under_load({3.14});
    EXPECT_EQ(engine::loaded_latency_line(load), "Задержка под нагрузкой: ↓ 3.1 мс · ↑ 40 мс");
}

// The share is the growth in retransmissions over the growth in sent segments: (15 - 5) / (2000 -
// 1000) = 0.01. It is unset when nothing was sent, which avoids dividing by zero, or when either
// snapshot is unknown.
TEST(LoadedLatency, RetransmittedShareOfTheSegmentsBetweenTwoSnapshots) {
    using S = SegmentTally::Snapshot;
    struct Case {
        const char* name;
        S from, to;
        std::optional<double> share;
    } cases[] = {
        {"one in a hundred", {1000, 5, true}, {2000, 15, true}, 0.01},
        {"none", {0, 0, true}, {500, 0, true}, 0.0},
        {"nothing sent", {700, 3, true}, {700, 3, true}, std::nullopt},
        {"system gave no counters at the start", {0, 0, false}, {500, 1, true}, std::nullopt},
        {"or at the end", {0, 0, true}, {500, 1, false}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine::retransmitted_share(c.from, c.to), c.share);
    }
}

// The socket is connected before it is attached, yet the handshake's ACK is expected in the count,
// so the tally has to take in the connection's totals and not just what follows attach.
TEST(LoadedLatency, TallyKeepsWhatADetachedConnectionSent) {
    nt::LocalServer server;
    SegmentTally tally;
    engine::TcpSocket socket;
    ASSERT_TRUE(socket.connect("127.0.0.1", static_cast<uint16_t>(server.port()), 2.0, nullptr));
    SegmentTally::Snapshot empty = tally.snapshot();
    EXPECT_EQ(empty.sent, 0u);

    tally.attach(&socket);
    const char head[] = "GET / HTTP/1.1\r\n\r\n";
    // The terminating NUL of the literal is not part of the request.
    ASSERT_GT(socket.send_some(head, sizeof head - 1), 0);
    SegmentTally::Snapshot open = tally.snapshot();
    if (!socket.segment_counts()) {
        // A system without segment counters (Windows): the share is unknown, never a count of zero.
        EXPECT_FALSE(open.known);
        return;
    }
    ASSERT_TRUE(open.known);
    EXPECT_GE(open.sent, 2u) << "the handshake's ACK and the request";

    tally.detach(&socket);
    tally.detach(&socket);  // a second detach adds nothing
    SegmentTally::Snapshot closed = tally.snapshot();
    EXPECT_GE(closed.sent, open.sent);
    // The server's answer and its close may be acknowledged between the two snapshots, which
    // leaves room for up to two more segments.
    EXPECT_LE(closed.sent, open.sent + 2);
    EXPECT_EQ(closed.retransmitted, 0u);
}

TEST(LoadedLatency, RunKeepsItsFiguresBesideTheRecordAndClearsThemOnTheNextRun) {
    nt::LocalServer server;
    auto clock = std::make_shared<nt::FakeClock>();
    core::EventQueue q;
    nt::ScriptedEngine engine(nullptr, &q, clock);
    engine.rate = [](double) { return 10.0; };
    Json record = {{"id", 7}, {"name", "Local"}, {"server", server.base()}, {"ping_url", "empty.php"}};
    auto result = engine.run_test(record, 4.0);
    ASSERT_TRUE(result.has_value());
    LoadedLatency load = engine.loaded_latency();
    // The shared timestamp is what ties these figures to the record of the same run.
    EXPECT_EQ(load.timestamp, (*result)["timestamp"].get<long long>());
    // The scripted engine runs without probes and without transfer connections: nothing to report.
    for (const PhaseLoad* p : {&load.down, &load.up}) {
        EXPECT_EQ(p->probes, 0);
        EXPECT_FALSE(p->median_ms);
        EXPECT_FALSE(p->retrans);
    }

    // The second run fails at a refused port, and even so the first run's figures must be gone,
    // with the timestamp back at 0.
    Json dead = {{"name", "d"}, {"server", "http://127.0.0.1:" + std::to_string(nt::closed_port())}};
    EXPECT_FALSE(engine.run_test(dead, 4.0).has_value());
    EXPECT_EQ(engine.loaded_latency().timestamp, 0);
}

// Movement must fill enough of the window: 2 of 8 s is too little, 5 of 8 s is enough. The batch
// case has several passes between two advances of the counter, and those must not be taken for a
// stall.
TEST(LoadedLatency, OnlyAPhaseThatCarriedALoadHasLatencyUnderLoad) {
    // The phase loop's passes over an 8-s measured window: (seconds since the window opened, bytes so far).
    using Moves = std::function<uint64_t(double t)>;
    struct Case {
        const char* name;
        Moves total;
        bool carried;
    } cases[] = {
        {"steady transfer", [](double t) { return static_cast<uint64_t>(t * 1e6); }, true},
        {"nothing moved", [](double) { return uint64_t{0}; }, false},
        {"only the warm-up's bytes", [](double) { return uint64_t{5000000}; }, false},
        // A slow link's counter advances once per receive batch, a quarter second apart.
        {"batches every 0.25 s", [](double t) { return static_cast<uint64_t>(std::floor(t / 0.25)) * 65536; }, true},
        {"stalled after 2 s", [](double t) { return static_cast<uint64_t>(std::min(t, 2.0) * 1e6); }, false},
        {"moving for the last 5 s", [](double t) { return static_cast<uint64_t>(std::max(0.0, t - 3.0) * 1e6); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine::LoadShare share;
        // The byte count at opening is the baseline, so a constant 5000000 from the warm-up counts
        // as no movement. Opening at 100.0 shows that times are taken relative to the opening.
        share.open(100.0, c.total(0));
        // Declared outside the loop because the closing call needs the time at which the loop
        // ended.
        double t = 0;
        for (; t < 8.0; t += 0.08)
            share.observe(100.0 + t, c.total(t));
        EXPECT_EQ(share.carried(100.0 + t, c.total(t)), c.carried) << share.share(100.0 + t, c.total(t));
    }
    engine::LoadShare never_opened;
    EXPECT_FALSE(never_opened.carried(5.0, 1000));
}

// The samples already contain the 2000 ms entries; the separate count only says how many they are.
// The sign ≥ appears once the median rests on a time-out: for 40, 60, 2000, 2000 it is (60 + 2000)
// / 2 = 1030, a lower bound, while two time-outs out of five leave the median at an answered 60.
TEST(LoadedLatency, ProbesThatTimedOutCountAtTheirTimeOutAndAreNamed) {
    // A bloated line: probes without an answer within 2 s count as 2 s, not as missing, so the figures can only
    // be too low, never flattering; the line says how many there were.
    struct Case {
        const char* name;
        std::vector<double> samples;
        int timeouts;
        const char* up;  // the upload part of the line
        double median;
    } cases[] = {
        {"all answered", {40, 50, 60}, 0, "50 мс", 50},
        {"a few timed out", {40, 50, 60, 2000, 2000}, 2, "60 мс (2 из 5 без ответа)", 60},
        {"most timed out: the median is a lower bound", {40, 2000, 2000}, 2, "≥2000 мс (2 из 3 без ответа)", 2000},
        {"half timed out: the middle pair's upper sample is a time-out",
         {40, 60, 2000, 2000},
         2,
         "≥1030 мс (2 из 4 без ответа)",
         1030},
        {"one of two timed out", {2000, 300}, 1, "≥1150 мс (1 из 2 без ответа)", 1150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedLatency load;
        load.up = engine::latency_under_load(c.samples, c.timeouts);
        ASSERT_TRUE(load.up.median_ms);
        EXPECT_DOUBLE_EQ(*load.up.median_ms, c.median);
        EXPECT_EQ(engine::loaded_latency_line(load), std::string("Задержка под нагрузкой: ↓ — · ↑ ") + c.up);
        EXPECT_EQ(engine::loaded_latency_json(load)["latency_up"]["timeouts"], c.timeouts);
    }
}
