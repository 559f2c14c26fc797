// The server list, the monitoring protocol and the account data routes as the dev service receives them.
#include "api/secret_mask.h"
#include "api/text.h"
#include "api/url.h"
#include "api_env.h"
#include "core/constants.h"

namespace nimbrel::testing {
namespace {

// The monitoring calls share this path and differ only in the action parameter of the query, so
// tests select by path and then check the query.
constexpr const char* MONITOR = "/cli_monitor_api.php";

// A body that is not JSON gives a discarded value instead of an exception, so the comparison with
// the expected object fails and the test carries on.
json body_of(const json& entry) {
    return json::parse(entry["body"].get<std::string>(), nullptr, false);
}

// ---- account data routes ----

TEST_F(ApiTest, AccountDataRoutesAndEncodings) {
    // The session is needed because each request in the table must carry the stored token as its
    // bearer.
    sign_in();
    struct Case {
        const char* name;
        std::function<api::Reply(api::ApiClient&)> call;
        const char* method;
        const char* path;
        const char* query;
    };
    // The queries show the defaults and the encoding. history(12) adds page=1 and stats() asks for
    // period=30. In the city the space becomes %20 and each Cyrillic letter two escaped bytes,
    // while the slash in home/4g stays as it is. Without a city the parameter is left out
    // altogether instead of being sent empty.
    const Case cases[] = {
        {"profile", [](auto& a) { return a.profile(); }, "GET", "/api/mobile/auth/profile", ""},
        {"history", [](auto& a) { return a.history(12); }, "GET", "/api/mobile/measurement/history", "limit=12&page=1"},
        {"stats", [](auto& a) { return a.stats(); }, "GET", "/api/mobile/measurement/stats", "period=30"},
        {"providers_city", [](auto& a) { return a.providers(30, "Нижний Новгород", "home/4g"); }, "GET",
         "/api/mobile/providers/top",
         "limit=30&type=home/"
         "4g&city=%D0%9D%D0%B8%D0%B6%D0%BD%D0%B8%D0%B9%20%D0%9D%D0%BE%D0%B2%D0%B3%D0%BE%D1%80%D0%BE%D0%B4"},
        {"providers_no_city", [](auto& a) { return a.providers(5); }, "GET", "/api/mobile/providers/top",
         "limit=5&type=home"},
        {"provider_detail", [](auto& a) { return a.provider_detail(77); }, "GET", "/api/mobile/providers/detail",
         "id=77"},
        {"cities", [](auto& a) { return a.cities(); }, "GET", "/api/mobile/providers/cities",
         "type=home&network_type=home"},
        {"geo_city", [](auto& a) { return a.geo_city(); }, "GET", "/api/mobile/geo/city", ""},
        {"overview", [](auto& a) { return a.agent_overview(); }, "GET", "/api/mobile/agent/overview", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two rows use the same providers path, and only() demands exactly one entry, so the
        // journal must be empty before each call.
        ASSERT_TRUE(svc.clear_journal());
        auto r = c.call(api());
        // Status 0 is the client's mark for a call that got no answer. Any real HTTP status will
        // do here, since the test is about the request that was sent.
        EXPECT_NE(r.status, 0) << r.body.dump();
        json e = only(c.path);
        EXPECT_EQ(e["method"], c.method);
        EXPECT_EQ(e["query"], c.query);
        EXPECT_EQ(header_of(e, "Authorization"), "Bearer " + config().get_string("jwt"));
        EXPECT_EQ(e["body_size"], 0);
    }

    ASSERT_TRUE(svc.clear_journal());
    // The payload mixes fractions and Cyrillic text, so a loss of precision or a broken encoding
    // on the way would show in the comparison below.
    const Json payload{{"dl", 93.5}, {"ul", 41.25}, {"ping", 12.0}, {"jitter", 1.5}, {"server", "Москва"}};
    api().save_measurement(payload);
    api().review_save(Json{{"provider_id", 3}, {"rating", 5}});
    // The replies of both posts are ignored; the check is on what the service received.
    json saved = only("/api/mobile/measurement/save");
    EXPECT_EQ(saved["method"], "POST");
    EXPECT_EQ(header_of(saved, "Content-Type"), "application/json");
    // The payload is an ordered_json and the received body a plain json, so it goes through text
    // to get the same type. Key order is therefore not part of the check.
    EXPECT_EQ(body_of(saved), json::parse(payload.dump()));
    EXPECT_EQ(body_of(only("/api/mobile/review/save")), (json{{"provider_id", 3}, {"rating", 5}}));
}

// ---- server list ----

TEST_F(ApiTest, ServerListComesFromTheAccountApiNormalised) {
    auto servers = api().fetch_servers(svc.demo().api_key);
    ASSERT_FALSE(servers.empty());
    for (const auto& s : servers) {
        EXPECT_EQ(s["server"].get<std::string>().rfind("https://", 0), 0u) << s.dump();
        EXPECT_FALSE(s["dl_url"].get<std::string>().empty());
        // The list itself carries no measurements: each server must come back with -1.0 for both
        // values.
        EXPECT_EQ(s["ping"], -1.0);
        EXPECT_EQ(s["jitter"], -1.0);
    }
    // The whole journal is read, not just one path, so a request to any other route would raise
    // the count above one.
    json entries = journal();
    ASSERT_EQ(entries.size(), 1u) << "no fallback when the account API has servers";
    EXPECT_EQ(entries[0]["path"], "/api/mobile/servers");
    EXPECT_EQ(entries[0]["method"], "GET");
}

// The key goes out twice when there is one: form-encoded in the query and as it is in the
// X-API-KEY header. With an empty key both the parameter and the header must be absent, not
// present with an empty value.
TEST_F(ApiTest, ServerListFallbackSendsTheKeyOnlyWhenThereIsOne) {
    const std::string key = svc.demo().api_key;
    struct Case {
        const char* name;
        std::string key;
        std::string query;
    };
    const Case cases[] = {{"with_key", key, "action=get-servers&api_key=" + api::form_encode(key)},
                          {"without_key", "", "action=get-servers"}};
    // The fault is used up after one request, so each round sets it again; otherwise the account
    // API would answer with its own list and the fallback would not run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(svc.clear_journal());
        // The account API answers with an empty list, which the fallback must make up for.
        ASSERT_GT(svc.set_fault(
                      {{"endpoint", "/api/mobile/servers"}, {"body_json", {{"servers", json::array()}}}, {"times", 1}}),
                  0);
        auto servers = api().fetch_servers(c.key);
        EXPECT_FALSE(servers.empty());
        // The account request is in the journal too, but only() looks at the fallback path alone
        // and so proves that the fallback was called exactly once.
        json e = only("/api.php");
        EXPECT_EQ(e["method"], "GET");
        EXPECT_EQ(e["query"], c.query);
        // The expected value is nullopt for an empty key, which differs from a header that is
        // present but empty.
        EXPECT_EQ(header_of(e, "X-API-KEY"), c.key.empty() ? std::nullopt : std::optional<std::string>(c.key));
        EXPECT_EQ(header_of(e, "Authorization"), std::nullopt);
        EXPECT_EQ(header_of(e, "Cache-Control"), "no-cache");
        EXPECT_EQ(header_of(e, "User-Agent"), std::string(USER_AGENT));
    }
}

// A failing account API leads to the fallback just as an empty list does, and the fallback's
// answer may be a plain array instead of an object with the list inside.
TEST_F(ApiTest, ServerListFallbackAcceptsABareArray) {
    ASSERT_GT(svc.set_fault({{"endpoint", "/api/mobile/servers"}, {"status", 503}, {"times", 1}}), 0);
    // The fault is tied to the path together with its query, so it applies to this action of the
    // route.
    ASSERT_GT(svc.set_fault({{"endpoint", "/api.php?action=get-servers"}, {"body", "json_array"}, {"times", 1}}), 0);
    EXPECT_FALSE(api().fetch_servers(svc.demo().api_key).empty());
    // The log stays empty although the account API answered 503, because the fallback made up for
    // it.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ApiTest, ServerListFallbackFailuresAreLoggedWithoutTheKey) {
    // Signing in and storing the key give the search below real values to look for. An empty
    // string would be found at position 0 of any line and fail the check.
    sign_in();
    config().set("api_key", svc.demo().api_key);
    struct Case {
        const char* name;
        json fault;
    };
    const Case cases[] = {{"not_json", {{"body", "non_json"}}}, {"connection_reset", {{"reset_after", 0}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The account API has to fail first, or the fallback with its own fault would not be
        // reached.
        ASSERT_GT(svc.set_fault({{"endpoint", "/api/mobile/servers"}, {"status", 500}, {"times", 1}}), 0);
        // The table is const, so the row's fault is copied before the endpoint and the repeat
        // count are added.
        json fault = c.fault;
        fault["endpoint"] = "/api.php";
        fault["times"] = 1;
        ASSERT_GT(svc.set_fault(fault), 0);
        // The log grows over the whole test, so each round compares with the count just before its
        // call and expects exactly one new line.
        const size_t before = log_lines().size();
        EXPECT_TRUE(api().fetch_servers(svc.demo().api_key).empty());
        auto lines = log_lines();
        ASSERT_EQ(lines.size(), before + 1);
        const std::string& line = lines.back();
        EXPECT_EQ(line.rfind("Список серверов (резервный путь): ", 0), 0u) << line;
        // The key is searched for in both forms because the fallback address contains it
        // form-encoded; an error text that quotes the address would show that form and not the
        // plain one.
        for (const std::string& secret :
             std::vector<std::string>{svc.demo().api_key, api::form_encode(svc.demo().api_key),
                                      config().get_string("jwt"), config().get_string("refresh_token")})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

// ---- monitoring protocol ----

TEST_F(ApiTest, KeyBindingSendsTheKeyAndExistingTokenThenStoresTheBinding) {
    auto [ok, error] = api().register_with_key(svc.demo().api_key, "host-1", "Linux 6 (x86_64)", "2.2.0");
    ASSERT_TRUE(ok) << error;
    json e = only(MONITOR);
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["query"], "action=register");
    EXPECT_EQ(header_of(e, "X-API-KEY"), svc.demo().api_key);
    EXPECT_EQ(header_of(e, "Content-Type"), "application/json");
    EXPECT_EQ(header_of(e, "Accept"), "application/json");
    EXPECT_EQ(header_of(e, "User-Agent"), std::string(USER_AGENT));
    EXPECT_EQ(header_of(e, "Authorization"), std::nullopt);
    EXPECT_EQ(header_of(e, "Cache-Control"), std::nullopt);
    // A device that was not bound before sends existing_token as null; the field is not left out.
    EXPECT_EQ(body_of(e), (json{{"hostname", "host-1"},
                                {"os_info", "Linux 6 (x86_64)"},
                                {"version", "2.2.0"},
                                {"existing_token", nullptr}}));
    const std::string token = config().get_string("agent_token");
    EXPECT_FALSE(token.empty());
    EXPECT_FALSE(config().get_string("agent_id").empty());
    EXPECT_EQ(config().get_string("api_key"), svc.demo().api_key);
    // Binding by key leaves registered_version empty, while binding through the account, tested
    // below, fills it in.
    EXPECT_EQ(config().get_string("registered_version"), "");

    ASSERT_TRUE(svc.clear_journal());
    // The second binding must hand over the token stored by the first, so the service can tell
    // that this device already has one.
    ASSERT_TRUE(api().register_with_key(svc.demo().api_key, "host-1", "Linux", "2.2.0").first);
    EXPECT_EQ(body_of(only(MONITOR))["existing_token"], token);
}

TEST_F(ApiTest, KeyBindingFailures) {
    struct Case {
        const char* name;
        json fault;  // empty: no fault, a wrong key
        std::string key;
        std::string expected;
    };
    // Three ways to fail and the text each must give: an empty body falls back to the status, as
    // in "HTTP 500"; an error field in the body is passed on word for word; and a claimed success
    // without a token is refused with the client's own message.
    const Case cases[] = {
        {"empty_500", {{"status", 500}, {"body", "empty"}}, svc.demo().api_key, "HTTP 500"},
        {"server_error_text",
         {{"status", 403}, {"body_json", {{"error", "Ключ отозван"}}}},
         svc.demo().api_key,
         "Ключ отозван"},
        {"success_without_token",
         {{"body_json", {{"success", true}, {"agent_id", 7}}}},
         svc.demo().api_key,
         api::NO_AGENT_TOKEN_GIVEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        // Including the action in the endpoint limits the fault to registration.
        fault["endpoint"] = "/cli_monitor_api.php?action=register";
        fault["times"] = 1;
        ASSERT_GT(svc.set_fault(fault), 0);
        auto [ok, error] = api().register_with_key(c.key, "h", "o", "2.2.0");
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.expected);
        // A failed binding must store nothing at all. In the last row the answer does carry
        // agent_id 7, yet the stored id has to stay empty.
        EXPECT_EQ(config().get_string("agent_token"), "");
        EXPECT_EQ(config().get_string("agent_id"), "");
        EXPECT_EQ(config().get_string("api_key"), "");
    }
    // Each fault was good for one request, so this call gets the service's own refusal of a wrong
    // key.
    auto [ok, error] = api().register_with_key("wrong-key-123456", "h", "o", "2.2.0");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.empty());
    // The error text must not repeat the key that was tried.
    EXPECT_EQ(error.find("wrong-key-123456"), std::string::npos);
}

TEST_F(ApiTest, AccountBindingSendsNullFirstThenTheStoredToken) {
    sign_in();
    auto [ok, answer] = api().agent_register("host-2", "Linux", "2.2.0");
    ASSERT_TRUE(ok) << answer.dump();
    json first = only("/api/mobile/agent/register");
    EXPECT_EQ(first["method"], "POST");
    EXPECT_EQ(header_of(first, "Authorization"), "Bearer " + config().get_string("jwt"));
    // This route names the field existing_agent_token, while the monitoring route calls it
    // existing_token; both send null on the first binding.
    EXPECT_EQ(
        body_of(first),
        (json{{"hostname", "host-2"}, {"os_info", "Linux"}, {"version", "2.2.0"}, {"existing_agent_token", nullptr}}));
    const std::string token = config().get_string("agent_token");
    EXPECT_FALSE(token.empty());
    EXPECT_FALSE(config().get_string("agent_id").empty());
    // The version sent with a successful binding is remembered, so later code can compare it with
    // the running one.
    EXPECT_EQ(config().get_string("registered_version"), "2.2.0");
    // The account route takes no key from the caller; the one in the answer is stored.
    EXPECT_EQ(config().get_string("api_key"), api::field_text(answer, "api_key"));

    ASSERT_TRUE(svc.clear_journal());
    ASSERT_TRUE(api().agent_register("host-2", "Linux", "2.2.1").first);
    EXPECT_EQ(body_of(only("/api/mobile/agent/register"))["existing_agent_token"], token);
}

TEST_F(ApiTest, AccountBindingAnswerFieldsDecideWhatIsStored) {
    sign_in();
    // Starts from an existing binding, to show which stored values an answer replaces and which it
    // leaves alone.
    config().update(Json{{"api_key", "kept-key"}, {"agent_token", "old-token"}});
    ASSERT_GT(svc.set_fault({{"endpoint", "/api/mobile/agent/register"},
                             {"body_json", {{"success", true}, {"agent_token", "new-token"}, {"agent_id", 41}}},
                             {"times", 1}}),
              0);
    ASSERT_TRUE(api().agent_register("h", "o", "2.2.0").first);
    // The answer had no api_key, so the stored one stays, while the token and the id are replaced.
    // The numeric id 41 reads back as the text "41".
    EXPECT_EQ(config().get_string("api_key"), "kept-key");
    EXPECT_EQ(config().get_string("agent_token"), "new-token");
    EXPECT_EQ(config().get_string("agent_id"), "41");

    // A success without a token binds nothing: the device keeps the binding it had.
    ASSERT_GT(svc.set_fault({{"endpoint", "/api/mobile/agent/register"},
                             {"body_json", {{"success", true}, {"agent_id", 42}, {"api_key", "other-key"}}},
                             {"times", 1}}),
              0);
    // The refused answer carries agent_id 42 and another key, and the call sends version 2.2.5.
    // None of these may reach the configuration, so all four values below are those of the
    // previous binding.
    auto [bound, refused] = api().agent_register("h", "o", "2.2.5");
    EXPECT_FALSE(bound);
    EXPECT_EQ(refused["error"], api::NO_AGENT_TOKEN_GIVEN);
    EXPECT_EQ(config().get_string("agent_token"), "new-token");
    EXPECT_EQ(config().get_string("agent_id"), "41");
    EXPECT_EQ(config().get_string("api_key"), "kept-key");
    EXPECT_EQ(config().get_string("registered_version"), "2.2.0");

    ASSERT_GT(svc.set_fault({{"endpoint", "/api/mobile/agent/register"},
                             {"status", 200},
                             {"body_json", {{"success", false}, {"error", "Лимит агентов"}}},
                             {"times", 1}}),
              0);
    // The HTTP status is 200 here, so the success field alone decides. The service's text is
    // handed on, and 2.2.9 is not recorded as the registered version.
    auto [ok, answer] = api().agent_register("h", "o", "2.2.9");
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer["error"], "Лимит агентов");
    EXPECT_EQ(config().get_string("registered_version"), "2.2.0");
}

TEST_F(ApiTest, AgentCallsCarryTheTokenAndTheirBodies) {
    ASSERT_TRUE(api().register_with_key(svc.demo().api_key, "host-3", "Linux", "2.2.0").first);
    const std::string token = config().get_string("agent_token");
    ASSERT_TRUE(svc.clear_journal());

    // The order of the five calls below fixes the indexes used on the journal further down, so a
    // new call belongs at the end.
    EXPECT_TRUE(api().agent_poll().empty());
    EXPECT_TRUE(api().agent_heartbeat(Json{{"hostname", "host-3"}, {"cpu_usage", 12.5}}).has_value());
    // A call without a body, to show that a monitoring POST still sends an empty JSON object.
    auto empty_post = api()._agent_request("heartbeat");
    EXPECT_EQ(empty_post.status, 200) << empty_post.body.dump();
    // The 700-character error must arrive cut to 500, and the empty result object must not be sent
    // at all.
    api().agent_command_status(Json(5), "failed", std::string(700, 'e'), Json::object());
    // The mirror case: an empty error is left out and a filled result is sent. The command id may
    // be a number or a string and keeps its type on the wire.
    api().agent_command_status("c-6", "completed", std::string(), Json{{"dl", 1}});

    json entries = journal(MONITOR);
    ASSERT_EQ(entries.size(), 5u) << entries.dump();
    // Agent calls identify themselves by the agent token alone. The key was stored by the
    // registration above, so its absence here shows that the client held it back.
    for (const auto& e : entries) {
        EXPECT_EQ(header_of(e, "X-AGENT-TOKEN"), token);
        EXPECT_EQ(header_of(e, "Content-Type"), "application/json");
        EXPECT_EQ(header_of(e, "User-Agent"), std::string(USER_AGENT));
        EXPECT_EQ(header_of(e, "Authorization"), std::nullopt);
        EXPECT_EQ(header_of(e, "X-API-KEY"), std::nullopt);
    }
    EXPECT_EQ(entries[0]["method"], "GET");
    EXPECT_EQ(entries[0]["query"], "action=poll-commands");
    EXPECT_EQ(entries[0]["body_size"], 0);
    EXPECT_EQ(entries[1]["query"], "action=heartbeat");
    EXPECT_EQ(body_of(entries[1]), (json{{"hostname", "host-3"}, {"cpu_usage", 12.5}}));
    // Compared as raw text, because the point is the exact body and not merely its parsed value.
    EXPECT_EQ(entries[2]["body"], "{}");
    EXPECT_EQ(entries[3]["query"], "action=command-status");
    EXPECT_EQ(body_of(entries[3]), (json{{"command_id", 5}, {"status", "failed"}, {"error", std::string(500, 'e')}}));
    EXPECT_EQ(body_of(entries[4]), (json{{"command_id", "c-6"}, {"status", "completed"}, {"result", {{"dl", 1}}}}));
}

TEST_F(ApiTest, QueuedCommandsArePolled) {
    ASSERT_TRUE(api().register_with_key(svc.demo().api_key, "host-4", "Linux", "2.2.0").first);
    // The id is stored as text but the queue takes a number; std::stoll throws if the text is not
    // numeric, which would fail the test.
    const int64_t agent_id = std::stoll(config().get_string("agent_id"));
    ASSERT_GT(svc.queue_command(agent_id, "run_test"), 0);
    auto commands = api().agent_poll();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["type"], "run_test");
    EXPECT_TRUE(commands[0].contains("id"));
}

// Without a stored token each call ends inside the client, and each reports it in its own way: an
// empty list, a reply with status 0 and an error text, or no value. The empty journal proves that
// no request went out.
TEST_F(ApiTest, WithoutAgentTokenNothingIsSent) {
    EXPECT_TRUE(api().agent_poll().empty());
    auto r = api().agent_report_result(Json{{"dl", 1}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, (Json{{"error", api::AGENT_TOKEN_MISSING}}));
    EXPECT_FALSE(api().agent_heartbeat(Json{{"hostname", "h"}}).has_value());
    EXPECT_EQ(journal().size(), 0u);
}

TEST_F(ApiTest, MonitoringAnswersPassThroughUnchanged) {
    ASSERT_TRUE(api().register_with_key(svc.demo().api_key, "host-5", "Linux", "2.2.0").first);
    struct Case {
        const char* name;
        json fault;
        int status;
        Json body;
    };
    // A JSON object comes through as it is, with its status. A page that is not JSON and a plain
    // array both become an empty object, unlike on the account API, which puts such content under
    // error or data.
    const Case cases[] = {
        {"conflict",
         {{"status", 409}, {"body_json", {{"error", "agent replaced"}}}},
         409,
         Json{{"error", "agent replaced"}}},
        {"html", {{"status", 502}, {"body", "non_json"}}, 502, Json::object()},
        {"array", {{"status", 200}, {"body", "json_array"}}, 200, Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        fault["endpoint"] = "/cli_monitor_api.php?action=report-result";
        fault["times"] = 1;
        // One fault per round, used up by the single report below, so rows do not affect each
        // other.
        ASSERT_GT(svc.set_fault(fault), 0);
        auto r = api().agent_report_result(Json{{"dl", 1.0}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

}  // namespace
}  // namespace nimbrel::testing
