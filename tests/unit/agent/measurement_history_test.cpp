/*
 * Turns the end of a measurement run into a history record and checks that records reach the store
 * on disk. The first test calls `measurement_record` with the same load, path and failures for
 * three endings, so differences between the records come from the result and the cancelled flag
 * alone. The second writes through `MeasurementHistory` and reads back through a `history::Store`
 * opened separately on the same file, so it sees what was saved and not what the writer holds in
 * memory.
 */
#include "agent/measurement_history.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/format.h"
#include "engine/connected_path.h"
#include "engine/loaded_latency.h"
#include "engine/phase_failures.h"
#include "history/store.h"
#include "unit/core/temp_home.h"

namespace nimbrel::agent {
namespace {

using Json = nlohmann::ordered_json;

TEST(MeasurementRecord, EachEndOfARunBecomesItsRecord) {
    engine::LoadedLatency load;
    // The middle sample and the mean are both 50, the figure expected as latency_down_ms when
    // there is a result.
    load.down = engine::latency_under_load({40, 50, 60});
    engine::ConnectedPath path;
    path.family = "ipv6";
    path.address = "2001:db8::7";
    // The two directions differ on purpose: download moved bytes without an error, upload has an
    // error and no bytes, so swapping them would show.
    engine::RunFailures failures;
    failures.download.bytes = 1234;
    failures.upload.bytes = 0;
    failures.upload.add({engine::FailureCode::connection_reset, "reset by peer", 0});
    const Json result = {{"dl", 12.5},
                         {"ul", 0.0},
                         {"ping", 3.0},
                         {"jitter", 0.5},
                         {"server_id", 4},
                         {"server", "Node"},
                         {"server_url", "https://n.example"},
                         {"timestamp", 1000},
                         {"version", "2.2.0"}};
    // Used when the run has no result: the record then names this server (id 9) in place of the
    // result's own (id 4).
    const Json chosen = {{"id", 9}, {"name", "Chosen"}, {"server", "https://c.example"}};

    struct Case {
        const char* name;
        std::optional<Json> result;
        bool cancelled;
        std::string outcome, reason, server_name;
        std::optional<double> dl;
        std::string ip_family;
    } cases[] = {
        {"a result", result, false, "ok", "", "Node", 12.5, "ipv6"},
        // The figures beside a result belong to it alone; a run without one keeps only what it moved.
        {"no result", std::nullopt, false, "failed", "Сервер не отвечает", "Chosen", std::nullopt, ""},
        {"cancelled", std::nullopt, true, "cancelled", "", "Chosen", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the call, because a record without a result is stamped with the current time
        // and must not be earlier than this.
        const long long before = core::now_ts();
        history::Record r =
            measurement_record(c.result, load, path, failures, "remote", c.cancelled, "Сервер не отвечает", chosen);
        EXPECT_EQ(r.source, "remote");
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.server_name, c.server_name);
        EXPECT_EQ(r.download_mbps, c.dl);
        EXPECT_EQ(r.ip_family, c.ip_family);
        EXPECT_EQ(r.bytes_down, std::optional(1234LL));
        EXPECT_EQ(r.upload_error_code, "connection_reset");
        EXPECT_TRUE(r.download_error.empty());
        if (c.result) {
            EXPECT_EQ(r.time, 1000);
            EXPECT_EQ(r.latency_down_ms, std::optional(50.0));
            EXPECT_EQ(r.server_id, std::optional<std::string>("4"));
        } else {
            EXPECT_GE(r.time, before);
            EXPECT_EQ(r.server_id, std::optional<std::string>("9"));
            EXPECT_EQ(r.latency_down_ms, std::nullopt);
        }
    }
}

TEST(MeasurementHistory, AddsAndMarksInTheDataFolder) {
    nimbrel::testing::TempHome home;
    core::Config cfg;
    MeasurementHistory history(cfg, nullptr);
    history::Record r;
    r.time = core::now_ts();
    r.source = "remote";
    r.outcome = "ok";
    auto id = history.add(r);
    ASSERT_TRUE(id);
    // One verdict is given and the other left open; the open one must come back as nullopt, not as
    // a refusal.
    history.set_acceptance(*id, true, std::nullopt);

    std::string error;
    history::OpenOptions options;
    options.now = core::now_ts();
    auto store = history::Store::open(cfg.dir() / history::HISTORY_FILE, options, &error);
    ASSERT_TRUE(store) << error;
    auto rows = store->list({}, &error);
    ASSERT_TRUE(rows && rows->size() == 1) << error;
    EXPECT_EQ(rows->front().monitoring_accepted, std::optional(true));
    EXPECT_EQ(rows->front().history_accepted, std::nullopt);
}

}  // namespace
}  // namespace nimbrel::agent
