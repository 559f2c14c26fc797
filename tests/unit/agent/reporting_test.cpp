/*
 * Checks what the agent sends about a result and what it accepts as a command. A result is turned
 * into a signed text form and into the monitoring and history bodies, with the reporter's clock,
 * host name and network type replaced so the output is fixed. The remaining tests cover the guard
 * that ties a late history id to its own result, and the decoding of command parameters.
 */
#include <gtest/gtest.h>

#include "../core/temp_home.h"
#include "agent/agent_daemon.h"
#include "agent/last_result.h"
#include "agent/result_reporter.h"
#include "api/api_client.h"
#include "core/config.h"
#include "core/event_queue.h"

using namespace nimbrel;
using agent::Json;

TEST(Reporting, CanonicalStringAndSignature) {
    // Figures may arrive as numbers or as numeric text and come out with two decimals either way:
    // "41.5" becomes 41.50 and 0 becomes 0.00.
    Json result{{"dl", 94.256}, {"ul", "41.5"}, {"ping", 12.3456}, {"jitter", 0}};
    EXPECT_EQ(agent::canonical_report_string(result, "1700000000"),
              "dl=94.26:ul=41.50:ping=12.35:jitter=0.00:timestamp=1700000000");
    Json missing = result;
    // One absent figure gives no string at all, rather than one with a gap in it.
    missing.erase("jitter");
    EXPECT_EQ(agent::canonical_report_string(missing, "1"), std::nullopt);
    // RFC 4231 test case 2.
    EXPECT_EQ(agent::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Reporting, PayloadsRoundFiguresAndCutNames) {
    nimbrel::testing::TempHome home;
    core::Config cfg;
    core::EventQueue q;
    agent::LastResult last;
    api::ApiClient api(cfg);
    agent::ResultReporter reporter(cfg, api, q, last, true, nullptr);
    // These hooks are set before the first payload is built, so no figure depends on the machine
    // running the test.
    reporter.host_name = [] { return std::string(100, 'h'); };
    reporter.now = [] { return int64_t{1'700'000'123}; };
    reporter.network_type = [] { return std::string("WIFI"); };

    Json result{{"dl", 94.256},    {"ul", 41.0},     {"ping", 12.3456},
                {"jitter", 1.004}, {"server_id", 7}, {"server", std::string(150, 'S')},
                {"timestamp", 0}};
    Json mon = reporter.monitoring_payload(result, Json(42));
    EXPECT_EQ(mon["dl"], 94.26);
    EXPECT_EQ(mon["ping"], 12.35);
    EXPECT_EQ(mon["timestamp"], 1'700'000'123);  // 0 means "now"
    EXPECT_EQ(mon["version"], "2.2.0");
    // With no agent id configured, the monitoring payload leaves both ids empty, while the history
    // body below falls back to the configured device_id.
    EXPECT_EQ(mon["agent_id"], "");
    EXPECT_EQ(mon["device_id"], "");
    EXPECT_EQ(mon["source"], "cli");
    EXPECT_EQ(mon["command_id"], 42);
    // The key stays in the payload, as null, when no command asked for the measurement.
    EXPECT_TRUE(reporter.monitoring_payload(result, std::nullopt)["command_id"].is_null());

    Json hist = reporter.history_body(result);
    EXPECT_EQ(hist["device_id"], cfg.get_string("device_id"));  // no agent id yet: the installation's UUID
    EXPECT_EQ(hist["network_name"].get<std::string>().size(), 100u);
    EXPECT_EQ(hist["network_type"], "WIFI");
    EXPECT_EQ(hist["jitter"], 1.0);
    cfg.set("agent_id", "agent-9");
    EXPECT_EQ(reporter.history_body(result)["device_id"], "agent-9");
}

TEST(Reporting, LateHistoryIdNeverMarksANewerResult) {
    agent::LastResult last;
    uint64_t first = last.replace(Json{{"dl", 1}});
    EXPECT_TRUE(last.set_field(first, "measurement_id", 5));
    // replace() returns a token for the result it stores. This second call makes `first` stale, so
    // the id 6 that arrives late for the old result is refused.
    uint64_t second = last.replace(Json{{"dl", 2}});
    EXPECT_FALSE(last.set_field(first, "measurement_id", 6));
    EXPECT_FALSE(last.get().contains("measurement_id"));
    EXPECT_TRUE(last.set_field(second, "measurement_id", 7));
    EXPECT_EQ(last.get()["measurement_id"], 7);
}

TEST(Daemon, CommandParamsDecodeObjectsOnly) {
    struct Case {
        // Parameters may be an object or text holding one. Broken text, text holding an array,
        // null and a missing field all give an empty object, so callers need not check the type.
        Json command;
        Json params;
    } cases[] = {
        {{{"params", {{"a", 1}}}}, {{"a", 1}}},
        {{{"params", R"({"download_url": "https://x"})"}}, {{"download_url", "https://x"}}},
        {{{"params", "{not json"}}, Json::object()},
        {{{"params", "[1,2]"}}, Json::object()},
        {{{"params", nullptr}}, Json::object()},
        {Json::object(), Json::object()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agent::command_params(c.command), c.params) << c.command.dump();
}
