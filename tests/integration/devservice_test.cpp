// The dev service as its clients see it: TLS, the account, monitoring, public and updates APIs, bad input,
// the signed report, the admin command line and restarts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/devservice_fixture.h"

namespace {

using nimbrel::test_support::DevService;
using nimbrel::test_support::DevServiceOptions;
using nimbrel::test_support::HttpReply;
using nlohmann::json;

// Writes two lower-case digits per byte, high half first, so the byte 0x3c becomes "3c". The
// result is twice as long as the input, and n == 0 gives an empty string.
std::string to_hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The key goes in as the bytes of its text, with no decoding first. HMAC sets len to 32 for
// SHA-256, so the result is 64 hex digits; only those bytes of the larger buffer are read.
std::string hmac_hex(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return to_hex(out, len);
}

// One-shot digest of the whole string, zero bytes included, because the length is passed
// separately. The release test compares it with the digest that publishing and the update check
// report.
std::string sha256_hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    return to_hex(out, len);
}

// Builds the text that gets signed. Field order, separators and the two decimals are all part of
// the signature, so a change here makes correctly keyed reports fail. Speeds are rounded, not cut:
// 94.4567 becomes 94.46 and 12.3456 becomes 12.35.
std::string canonical(double dl, double ul, double ping, double jitter, const std::string& ts) {
    // snprintf cuts the text at 255 characters instead of overrunning the buffer, so a much longer
    // timestamp would be signed only in part.
    char buf[256];
    std::snprintf(buf, sizeof buf, "dl=%.2f:ul=%.2f:ping=%.2f:jitter=%.2f:timestamp=%s", dl, ul, ping, jitter,
                  ts.c_str());
    return buf;
}

// Unix time in whole seconds as decimal text, moved by offset seconds; now_text(-3600) is the time
// one hour ago.
std::string now_text(int64_t offset = 0) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(now.count() + offset);
}

// One service for the whole suite; each test starts from a reset journal and no faults.
class DevServiceTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. A failed start does not stop anything here;
    // its message is kept in start_error_ and SetUp reports it for each test.
    static void SetUpTestSuite() {
        service_ = new DevService;
        DevServiceOptions options;
        // Two ports are needed by the tests that index measure_url(0) and measure_url(1), and the
        // server list is expected to have two entries for the same reason.
        options.measure_ports = 2;
        if (!service_->start(options)) start_error_ = service_->error();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    // A fatal failure here makes gtest skip the test body, so tests can use the service without
    // checking it again. running() comes first because a reset needs a live service. If the
    // service started well and ended later, start_error_ is empty in the message.
    void SetUp() override {
        ASSERT_TRUE(service_->running()) << start_error_;
        ASSERT_TRUE(service_->reset()) << service_->error();
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite; outside that span the pointer is
    // null.
    static DevService& svc() { return *service_; }

    // Serialises the body, so it can only send well-formed JSON. Tests that need broken or empty
    // bodies call svc().request with raw text instead.
    static HttpReply post(const std::string& path, const json& body, std::vector<std::string> headers = {}) {
        return svc().request("POST", path, body.dump(), headers);
    }

    // (access token, refresh token) of a fresh demo sign-in.
    static std::pair<std::string, std::string> login_demo() {
        HttpReply r =
            post("/api/mobile/auth/login", {{"email", svc().demo().email}, {"password", svc().demo().password}});
        json j = r.json();
        // The object check has to precede value(), which throws on anything that is not a JSON
        // object. On failure both strings are empty, so callers assert on the token before they
        // use it.
        if (r.status != 200 || !j.is_object()) return {};
        return {j.value("token", ""), j.value("refresh_token", "")};
    }

    // Binds a new agent with the demo API key; returns (agent id, agent token).
    static std::pair<int64_t, std::string> register_with_key(const json& existing = nullptr) {
        // With the default argument existing_token is sent as JSON null, which asks for a new
        // agent. Passing an agent's earlier token binds that same agent again, as the happy path
        // test checks.
        HttpReply r = post("/cli_monitor_api.php?action=register",
                           {{"hostname", "probe-1"},
                            {"os_info", "Windows 10 AMD64"},
                            {"version", "2.2.0"},
                            {"existing_token", existing}},
                           {"X-API-KEY: " + svc().demo().api_key});
        json j = r.json();
        if (r.status != 200 || !j.is_object()) return {0, ""};
        // The type of the default decides the type value() returns, so int64_t{0} keeps the id at
        // 64 bits where a plain 0 would narrow it to int. Failure is reported as id 0 with an
        // empty token.
        return {j.value("agent_id", int64_t{0}), j.value("agent_token", "")};
    }

    // Static because gtest creates a new fixture object for each test, while the service has to
    // outlive them all. The suite set-up and tear-down own it.
    static DevService* service_;
    static std::string start_error_;
};

DevService* DevServiceTest::service_ = nullptr;
std::string DevServiceTest::start_error_;

TEST_F(DevServiceTest, ReadyLineNamesPortsCaAndDemoAccount) {
    const json& ready = svc().ready_line();
    EXPECT_GT(svc().api_port(), 0);
    // Fatal, because the next check indexes both entries.
    ASSERT_EQ(svc().measure_ports().size(), 2u);
    EXPECT_NE(svc().measure_ports()[0], svc().measure_ports()[1]);
    EXPECT_EQ(svc().ca_path(), svc().data_dir() / "ca.pem");
    EXPECT_TRUE(std::filesystem::exists(svc().data_dir() / "service.sqlite"));
    // The demo account appears in the ready line only when it is seeded; the restart test turns
    // seeding off and expects the key to be missing.
    ASSERT_TRUE(ready.contains("demo"));
    EXPECT_FALSE(svc().demo().email.empty());
    EXPECT_FALSE(svc().demo().password.empty());
    EXPECT_FALSE(svc().demo().api_key.empty());
}

// Each address is requested twice, and only the last argument of request_url differs: first with
// the service CA trusted, then without it. The pair shows that success depends on that CA and not
// on verification being off.
TEST_F(DevServiceTest, TlsVerifiesOnlyWithTheServiceCa) {
    struct Case {
        const char* name;
        std::string url;
    };
    // The first two rows reach the same port under different hosts, so the certificate must match
    // both. The other two check that the measurement ports use a certificate from the same CA.
    const Case cases[] = {
        {"api by address", svc().base_url() + "/api/mobile/servers"},
        {"api by name", "https://localhost:" + std::to_string(svc().api_port()) + "/api/mobile/servers"},
        {"measurement port", svc().measure_url(0) + "/empty.php"},
        {"second measurement port", svc().measure_url(1) + "/empty.php"},
    };
    for (const auto& c : cases) {
        HttpReply trusted = svc().request_url("GET", c.url, {}, {}, true);
        EXPECT_EQ(trusted.status, 200) << c.name << ": " << trusted.error;
        HttpReply untrusted = svc().request_url("GET", c.url, {}, {}, false);
        // Status 0 means no HTTP reply arrived at all. The error text must also mention the
        // certificate, otherwise a refused connection would pass as a failed verification.
        EXPECT_EQ(untrusted.status, 0) << c.name;
        EXPECT_NE(untrusted.error.find("certificate"), std::string::npos) << c.name << ": " << untrusted.error;
    }
}

// Walks a table of wrong requests and holds them all to one contract: the listed status and a JSON
// object with success false and a non-empty error.
TEST_F(DevServiceTest, BadInputGetsJsonErrorAnd4xx) {
    // Working credentials are collected first, so that rows about a bad body or route get past
    // authentication and fail for the reason they name.
    auto [token, refresh] = login_demo();
    ASSERT_FALSE(token.empty());
    auto [agent_id, agent_token] = register_with_key();
    ASSERT_FALSE(agent_token.empty());
    const std::string key = svc().demo().api_key;
    const std::string bearer = "Authorization: Bearer " + token;
    const std::string agent = "X-AGENT-TOKEN: " + agent_token;
    const std::string api_key = "X-API-KEY: " + key;
    const std::string demo_email = svc().demo().email;

    struct Case {
        const char* name;
        const char* method;
        std::string path;
        // Raw text rather than json, since several rows send bodies that do not parse.
        std::string body;
        std::vector<std::string> headers;
        long status;
    };
    // The submit-result rows also pin the order of checks. The body {"dl":1} gets 401 without a
    // key and 401 with a key but no signature header, yet 400 once a signature header is present,
    // even one as short as "00". So the missing speeds are noticed before the signature value is
    // compared; a full body with a wrong signature gets 403 in the signed report test.
    const std::vector<Case> cases = {
        {"login malformed JSON", "POST", "/api/mobile/auth/login", R"({"email":)", {}, 400},
        {"login body is an array", "POST", "/api/mobile/auth/login", "[1,2]", {}, 400},
        {"login empty body", "POST", "/api/mobile/auth/login", "", {}, 400},
        {"login without password", "POST", "/api/mobile/auth/login", json{{"email", demo_email}}.dump(), {}, 400},
        {"login e-mail not text", "POST", "/api/mobile/auth/login", R"({"email":5,"password":"x"})", {}, 400},
        {"login wrong password",
         "POST",
         "/api/mobile/auth/login",
         json{{"email", demo_email}, {"password", "wrong-password"}}.dump(),
         {},
         401},
        {"login unknown account",
         "POST",
         "/api/mobile/auth/login",
         R"({"email":"no@one.example","password":"x"})",
         {},
         401},
        {"login with GET", "GET", "/api/mobile/auth/login", "", {}, 405},
        {"refresh unknown token", "POST", "/api/mobile/auth/refresh", R"({"refresh_token":"abc"})", {}, 401},
        {"refresh without token", "POST", "/api/mobile/auth/refresh", "{}", {}, 400},
        {"register without agreement",
         "POST",
         "/api/mobile/auth/register",
         R"({"name":"A","email":"a@b.example","password":"long-password","agree_terms":false})",
         {},
         400},
        {"register taken e-mail",
         "POST",
         "/api/mobile/auth/register",
         json{{"name", "A"}, {"email", demo_email}, {"password", "long-password"}, {"agree_terms", true}}.dump(),
         {},
         409},
        {"profile without token", "GET", "/api/mobile/auth/profile", "", {}, 401},
        {"profile wrong token", "GET", "/api/mobile/auth/profile", "", {"Authorization: Bearer nope"}, 401},
        {"profile not a bearer token", "GET", "/api/mobile/auth/profile", "", {"Authorization: Basic YTpi"}, 401},
        {"servers with a wrong token", "GET", "/api/mobile/servers", "", {"Authorization: Bearer nope"}, 401},
        {"history limit not a number", "GET", "/api/mobile/measurement/history?limit=abc&page=1", "", {bearer}, 400},
        {"save without dl", "POST", "/api/mobile/measurement/save", R"({"ul":1,"ping":2})", {bearer}, 400},
        {"unknown provider", "GET", "/api/mobile/providers/detail?id=999999", "", {bearer}, 404},
        {"unknown account route", "GET", "/api/mobile/nothing/here", "", {bearer}, 404},
        {"agent register without hostname",
         "POST",
         "/api/mobile/agent/register",
         R"({"version":"2.2.0"})",
         {bearer},
         400},
        {"monitor without action", "GET", "/cli_monitor_api.php", "", {agent}, 400},
        {"monitor unknown action", "POST", "/cli_monitor_api.php?action=explode", "{}", {agent}, 400},
        {"register without key",
         "POST",
         "/cli_monitor_api.php?action=register",
         R"({"hostname":"h","version":"2.2.0"})",
         {},
         401},
        {"register wrong key",
         "POST",
         "/cli_monitor_api.php?action=register",
         R"({"hostname":"h","version":"2.2.0"})",
         {"X-API-KEY: nbk_wrong"},
         401},
        {"register malformed JSON", "POST", "/cli_monitor_api.php?action=register", "{", {api_key}, 400},
        {"heartbeat without token", "POST", "/cli_monitor_api.php?action=heartbeat", "{}", {}, 401},
        {"heartbeat wrong token", "POST", "/cli_monitor_api.php?action=heartbeat", "{}", {"X-AGENT-TOKEN: nope"}, 401},
        {"heartbeat malformed JSON", "POST", "/cli_monitor_api.php?action=heartbeat", "nope{", {agent}, 400},
        {"poll with POST", "POST", "/cli_monitor_api.php?action=poll-commands", "{}", {agent}, 405},
        {"report without speeds", "POST", "/cli_monitor_api.php?action=report-result", R"({"ul":1})", {agent}, 400},
        {"report with an object as command id",
         "POST",
         "/cli_monitor_api.php?action=report-result",
         R"({"dl":1,"ul":1,"ping":1,"command_id":{"a":1}})",
         {agent},
         400},
        {"command state unknown",
         "POST",
         "/cli_monitor_api.php?action=command-status",
         R"({"command_id":1,"status":"done"})",
         {agent},
         400},
        {"command unknown",
         "POST",
         "/cli_monitor_api.php?action=command-status",
         R"({"command_id":999999,"status":"completed"})",
         {agent},
         404},
        {"public unknown action", "GET", "/api.php?action=nope", "", {}, 400},
        {"public servers wrong key", "GET", "/api.php?action=get-servers&api_key=nbk_wrong", "", {}, 401},
        {"submit without key", "POST", "/api.php?action=submit-result", R"({"dl":1})", {}, 401},
        {"submit without signature", "POST", "/api.php?action=submit-result", R"({"dl":1})", {api_key}, 401},
        {"submit without speeds",
         "POST",
         "/api.php?action=submit-result",
         R"({"dl":1})",
         {api_key, "X-SIGNATURE: 00"},
         400},
        {"updates without version", "GET", "/api_updates.php?action=check&channel=agent&platform=windows", "", {}, 400},
        {"updates unknown action", "GET", "/api_updates.php?action=nope", "", {}, 400},
        {"download unknown file", "GET", "/downloads/agent/windows/9.9.9/x.exe", "", {}, 404},
        {"download path climbing out", "GET", "/downloads/../service.sqlite", "", {}, 404},
        {"admin without token", "GET", "/__admin/journal", "", {}, 403},
        {"unknown path", "GET", "/nothing", "", {}, 404},
    };
    for (const auto& c : cases) {
        HttpReply r = svc().request(c.method, c.path, c.body, c.headers);
        // Not fatal, so one wrong status does not hide the results of the rows after it.
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body << r.error;
        json j = r.json();
        // Fatal, because value() below throws on a reply that is not an object; the rest of the
        // table is then not run.
        ASSERT_TRUE(j.is_object()) << c.name << ": " << r.body;
        // The defaults are chosen to fail: a reply without "success" counts as true and one
        // without "error" counts as empty, so leaving either out is caught.
        EXPECT_EQ(j.value("success", true), false) << c.name;
        EXPECT_FALSE(j.value("error", "").empty()) << c.name;
    }
    // After all the bad input the service still answers. The list needs no token, although the
    // table shows that a wrong one is refused with 401.
    EXPECT_EQ(svc().request("GET", "/api/mobile/servers").status, 200);
}

// Sends one report that is signed correctly, then variants that each break a single thing, and
// finally counts what was stored. A refused report must not show up among the signed results.
TEST_F(DevServiceTest, SignedReportIsVerifiedWithTheApiKey) {
    const std::string key = svc().demo().api_key;
    auto submit = [&](const json& body, const std::string& signature) {
        return post("/api.php?action=submit-result", body, {"X-API-KEY: " + key, "X-SIGNATURE: " + signature});
    };
    // The current time is used because the service refuses old timestamps, even with a matching
    // signature.
    const std::string ts = now_text();
    // Carries the unrounded speeds on purpose. The service has to format 94.4567 as 94.46 itself
    // before it compares signatures.
    json body = {{"dl", 94.4567},  {"ul", 41.2},      {"ping", 12.3456},   {"jitter", 1.0}, {"server", "Nimbrel Dev 1"},
                 {"server_id", 1}, {"timestamp", ts}, {"version", "2.2.0"}};
    const std::string good = hmac_hex(key, canonical(94.4567, 41.2, 12.3456, 1.0, ts));
    // Pins the signed text literally, so that a slip in canonical() shows up here and not as an
    // unexplained refusal below.
    ASSERT_EQ(canonical(94.4567, 41.2, 12.3456, 1.0, ts), "dl=94.46:ul=41.20:ping=12.35:jitter=1.00:timestamp=" + ts);

    HttpReply accepted = submit(body, good);
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    std::string upper = good;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(submit(body, upper).status, 200) << "hex digits in either case";

    std::string flipped = good;
    // Picks a digit that surely differs: '0' turns into '1' and anything else into '0'. The length
    // and the remaining digits stay valid.
    flipped[0] = flipped[0] == '0' ? '1' : '0';
    json tampered = body;
    tampered["dl"] = 99.0;
    // The stale report is signed over its own old timestamp with the right key, so its age is the
    // only ground for refusing it.
    const std::string stale_ts = now_text(-3600);
    json stale = body;
    stale["timestamp"] = stale_ts;
    struct Case {
        const char* name;
        json body;
        std::string signature;
    };
    // Key, speed, digit and age are varied one at a time, so a row that passes by mistake points
    // to the check that is missing.
    const Case rejected[] = {
        {"one digit changed", body, flipped},
        {"signed with another key", body, hmac_hex("nbk_other", canonical(94.4567, 41.2, 12.3456, 1.0, ts))},
        {"speed changed after signing", tampered, good},
        {"signed an hour ago", stale, hmac_hex(key, canonical(94.4567, 41.2, 12.3456, 1.0, stale_ts))},
    };
    for (const auto& c : rejected) {
        HttpReply r = submit(c.body, c.signature);
        // 403 means that a signature was given but not accepted; a missing signature header or an
        // unknown key is answered with 401.
        EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
        EXPECT_FALSE(r.json().value("error", "").empty()) << c.name;
    }
    json results = svc().admin("results");
    ASSERT_TRUE(results.is_array());
    int signed_count = 0;
    for (const auto& r : results)
        signed_count += r["kind"] == "signed";
    // The two are the lower-case and upper-case submissions of the same body. SetUp has reset the
    // journal, so results of earlier tests do not add to the count.
    EXPECT_EQ(signed_count, 2);
}

// Follows one client from sign-in to the admin listings. The steps depend on each other: the
// refreshed token binds the agent, the agent's newest token polls and reports, and the ids
// gathered on the way are looked up at the end.
TEST_F(DevServiceTest, HappyPathThroughSignInAgentAndReports) {
    auto [token, refresh] = login_demo();
    ASSERT_FALSE(token.empty());
    ASSERT_FALSE(refresh.empty());
    const std::string email = svc().demo().email;

    HttpReply profile = svc().request("GET", "/api/mobile/auth/profile", {}, {"Authorization: Bearer " + token});
    ASSERT_EQ(profile.status, 200) << profile.body;
    EXPECT_EQ(profile.json()["user"]["email"], email);
    EXPECT_TRUE(profile.json()["tariff"].contains("name"));

    // An expired access token is refused until the refresh token buys a new one; a used refresh token is spent.
    ASSERT_TRUE(svc().expire_tokens(email));
    EXPECT_EQ(svc().request("GET", "/api/mobile/auth/profile", {}, {"Authorization: Bearer " + token}).status, 401);
    // The refresh token from the first sign-in must still work although the access token has
    // expired. It is then sent a second time to show that it can be used only once.
    HttpReply refreshed = post("/api/mobile/auth/refresh", {{"refresh_token", refresh}});
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    token = refreshed.json()["token"];
    EXPECT_EQ(refreshed.json()["user"]["email"], email);
    EXPECT_EQ(post("/api/mobile/auth/refresh", {{"refresh_token", refresh}}).status, 401);
    // Built only after the refresh, so that it holds the new access token; the earlier one has
    // been expired.
    const std::string bearer = "Authorization: Bearer " + token;
    EXPECT_EQ(svc().request("GET", "/api/mobile/auth/profile", {}, {bearer}).status, 200);

    HttpReply servers = svc().request("GET", "/api/mobile/servers", {}, {bearer});
    ASSERT_EQ(servers.status, 200);
    // One entry per measurement port, matching measure_ports = 2 in the suite set-up, in the same
    // order as measure_url().
    ASSERT_EQ(servers.json()["servers"].size(), 2u);
    EXPECT_EQ(servers.json()["servers"][0]["server_url"], svc().measure_url(0));

    // Binding through the account, then again with the old token: same identity, new token.
    json bind = {{"hostname", "probe-7"},
                 {"os_info", "Windows 11 AMD64"},
                 {"version", "2.2.0"},
                 {"existing_agent_token", nullptr}};
    HttpReply first = post("/api/mobile/agent/register", bind, {bearer});
    ASSERT_EQ(first.status, 200) << first.body;
    const int64_t agent_id = first.json()["agent_id"];
    const std::string first_token = first.json()["agent_token"];
    // Binding through the account also hands back the account's API key, the one that signs
    // reports and binds by key.
    EXPECT_EQ(first.json()["api_key"], svc().demo().api_key);
    bind["existing_agent_token"] = first_token;
    HttpReply again = post("/api/mobile/agent/register", bind, {bearer});
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["agent_id"], agent_id);
    const std::string agent_token = again.json()["agent_token"];
    EXPECT_NE(agent_token, first_token);
    // Crosses the two ways of binding: a token issued through the account is presented with the
    // API key and must lead to the same agent id. This issues a third token, and the rest of the
    // test uses that newest one.
    auto [key_agent_id, key_token] = register_with_key(agent_token);
    EXPECT_EQ(key_agent_id, agent_id) << "binding by key with the old token keeps the identity";
    const std::string agent = "X-AGENT-TOKEN: " + key_token;

    HttpReply heartbeat = post("/cli_monitor_api.php?action=heartbeat",
                               {{"hostname", "probe-7"}, {"cpu_percent", 12.5}, {"uptime", 3600}}, {agent});
    EXPECT_EQ(heartbeat.status, 200) << heartbeat.body;

    std::string cli_out;
    // The command line must exit with 0 before its output is parsed; it prints the queued command
    // as JSON, and the id in it is followed through poll, report and status.
    ASSERT_EQ(svc().run_admin_cli({"queue", "--agent", std::to_string(agent_id), "--type", "run_test"}, &cli_out), 0);
    const int64_t command_id = json::parse(cli_out)["id"];
    HttpReply poll = svc().request("GET", "/cli_monitor_api.php?action=poll-commands", {}, {agent});
    ASSERT_EQ(poll.status, 200);
    ASSERT_EQ(poll.json()["commands"].size(), 1u);
    EXPECT_EQ(poll.json()["commands"][0]["id"], command_id);
    EXPECT_EQ(poll.json()["commands"][0]["type"], "run_test");
    // A second poll comes back empty: a command is handed out once, even though its completion has
    // not been reported yet.
    EXPECT_TRUE(
        svc().request("GET", "/cli_monitor_api.php?action=poll-commands", {}, {agent}).json()["commands"].empty());

    // Goes in with the agent token alone and no signature. agent_id and device_id are sent as text
    // while command_id stays a number; the number is what links the result to the queued command.
    json report = {{"dl", 94.46},
                   {"ul", 41.2},
                   {"ping", 12.35},
                   {"jitter", 1.0},
                   {"server_id", 1},
                   {"server", "Nimbrel Dev 1"},
                   {"timestamp", 1700000000},
                   {"version", "2.2.0"},
                   {"agent_id", std::to_string(agent_id)},
                   {"device_id", std::to_string(agent_id)},
                   {"hostname", "probe-7"},
                   {"source", "cli"},
                   {"command_id", command_id}};
    EXPECT_EQ(post("/cli_monitor_api.php?action=report-result", report, {agent}).status, 200);
    HttpReply status =
        post("/cli_monitor_api.php?action=command-status",
             {{"command_id", command_id}, {"status", "completed"}, {"result", {{"dl", 94.46}}}}, {agent});
    EXPECT_EQ(status.status, 200) << status.body;

    // The same figures are saved again through the account, this time as a measurement and not as
    // the answer to a command.
    HttpReply saved = post("/api/mobile/measurement/save",
                           {{"dl", 94.46},
                            {"ul", 41.2},
                            {"ping", 12.35},
                            {"jitter", 1.0},
                            {"server_id", 1},
                            {"device_id", std::to_string(agent_id)},
                            {"device_name", "probe-7"},
                            {"network_type", "ETHERNET"},
                            {"network_name", "Nimbrel Dev 1"}},
                           {bearer});
    ASSERT_EQ(saved.status, 200) << saved.body;
    const int64_t measurement_id = saved.json()["measurement_id"];
    HttpReply history = svc().request("GET", "/api/mobile/measurement/history?limit=12&page=1", {}, {bearer});
    ASSERT_EQ(history.status, 200);
    ASSERT_FALSE(history.json()["measurements"].empty());
    // The row just saved must come first. Field names change between saving and reading: dl comes
    // back as download and network_name as provider.
    const json newest = history.json()["measurements"][0];
    EXPECT_EQ(newest["id"], measurement_id);
    EXPECT_DOUBLE_EQ(newest["download"].get<double>(), 94.46);
    EXPECT_EQ(newest["provider"], "Nimbrel Dev 1");
    EXPECT_GE(newest["date"].get<std::string>().size(), 16u);

    HttpReply overview = svc().request("GET", "/api/mobile/agent/overview", {}, {bearer});
    ASSERT_EQ(overview.status, 200);
    const json view = overview.json();
    // The list may hold other agents, so one entry with the right id and the status "online" is
    // enough. The heartbeat above is part of what this agent has sent by now.
    bool online = false;
    for (const auto& a : view["agents"])
        online = online || (a["id"] == agent_id && a["status"] == "online");
    EXPECT_TRUE(online);
    EXPECT_GE(view["stats"]["total_tests"].get<int>(), 1);

    // The admin listings show what the agent sent.
    std::string commands_out;
    ASSERT_EQ(svc().run_admin_cli({"commands", "--agent", std::to_string(agent_id)}, &commands_out), 0);
    json commands = json::parse(commands_out);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["id"], command_id);
    EXPECT_EQ(commands[0]["type"], "run_test");
    EXPECT_EQ(commands[0]["state"], "completed");
    // A command that completes normally leaves its error as JSON null, not as an empty string.
    EXPECT_TRUE(commands[0]["error"].is_null());
    json heartbeats = svc().admin("heartbeats", {{"agent_id", agent_id}});
    ASSERT_EQ(heartbeats.size(), 1u);
    EXPECT_EQ(heartbeats[0]["body"]["cpu_percent"], 12.5);
    json results = svc().admin("results", {{"agent_id", agent_id}});
    // Only the agent's own report is listed. The measurement saved through the account names the
    // same device_id but does not appear here.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["command_id"], command_id);
}

TEST_F(DevServiceTest, ShortTokenLifetimeAppliesToNewSignIns) {
    // No password is given, so the service makes one and returns it in the reply; the sign-in
    // below needs it.
    json user = svc().admin("create-user", {{"email", "short@nimbrel.example"}});
    ASSERT_TRUE(user.is_object()) << svc().error();
    // Set before signing in, because the lifetime is applied when a token is issued. It belongs to
    // this account alone, so the demo sign-in must still report 3600.
    ASSERT_TRUE(svc().set_token_ttl("short@nimbrel.example", 1));
    HttpReply login =
        post("/api/mobile/auth/login", {{"email", "short@nimbrel.example"}, {"password", user["password"]}});
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(login.json()["expires_in"], 1);
    EXPECT_EQ(post("/api/mobile/auth/login", {{"email", svc().demo().email}, {"password", svc().demo().password}})
                  .json()["expires_in"],
              3600)
        << "other accounts keep the default";
}

TEST_F(DevServiceTest, PublishedReleaseIsOfferedAndServedByteForByte) {
    std::string content = "MZ";
    // Comes to 3145745 bytes. The odd 17 at the end keeps the size off any round block boundary,
    // so a transfer that handles only full blocks would lose the tail.
    content.resize(3 * 1024 * 1024 + 17);
    // Fills everything after the "MZ" with random bytes. Zero bytes and line endings occur among
    // them, so treating the file as text anywhere would change the digest.
    RAND_bytes(reinterpret_cast<unsigned char*>(content.data() + 2), static_cast<int>(content.size() - 2));
    const auto file = svc().data_dir().parent_path() / "NimbrelAgent.exe";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the publish command reads it.
    std::ofstream(file, std::ios::binary) << content;

    std::string out;
    // Neither channel nor platform is given, yet the release is expected under channel "agent" and
    // platform "windows" in the check that follows.
    ASSERT_EQ(svc().run_admin_cli({"publish", "--file", file.string(), "--version", "2.3.0", "--mandatory"}, &out), 0);
    const json published = json::parse(out);
    EXPECT_EQ(published["sha256"], sha256_hex(content));

    HttpReply check =
        svc().request("GET", "/api_updates.php?action=check&channel=agent&version=2.2.0&platform=windows");
    ASSERT_EQ(check.status, 200) << check.body;
    const json answer = check.json();
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["channel"], "agent");
    EXPECT_EQ(answer["needs_update"], true);
    const json latest = answer["latest"];
    EXPECT_EQ(latest["version"], "2.3.0");
    EXPECT_EQ(latest["mandatory"], true);
    EXPECT_EQ(latest["file_name"], "NimbrelAgent.exe");
    EXPECT_EQ(latest["file_size"], content.size());
    EXPECT_EQ(latest["sha256"], sha256_hex(content));
    EXPECT_FALSE(latest["title"].get<std::string>().empty());
    EXPECT_GE(latest["published_at"].get<std::string>().size(), 16u);
    const std::string url = latest["download_url"];
    // rfind with position 0 tests for a prefix without searching further. The link must be
    // absolute and point to this service, since it is fetched below exactly as received.
    ASSERT_EQ(url.rfind(svc().base_url() + "/downloads/", 0), 0u) << url;

    HttpReply download = svc().request_url("GET", url);
    ASSERT_EQ(download.status, 200) << download.error;
    EXPECT_EQ(download.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(download.body.size(), content.size());
    // Sizes and digests are compared instead of the bodies, so a mismatch does not print megabytes
    // of binary data.
    EXPECT_EQ(sha256_hex(download.body), sha256_hex(content));

    struct Case {
        const char* query;
        bool needs_update;
    };
    // Versions must be compared number by number: 2.10.0 is newer than 2.3.0, although as text it
    // sorts before it. 2.2.9 is older and gets the offer. The beta channel has had nothing
    // published in this test, and that is a normal answer with no update, not an error.
    for (const Case& c : {Case{"channel=agent&version=2.3.0", false}, Case{"channel=agent&version=2.10.0", false},
                          Case{"channel=agent&version=2.2.9", true}, Case{"channel=beta&version=1.0.0", false}}) {
        HttpReply r = svc().request("GET", std::string("/api_updates.php?action=check&platform=windows&") + c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(r.json()["needs_update"], c.needs_update) << c.query;
    }
}

// Two accounts share one password, so equal stored values would mean that no per-account salt is
// used. The hashes are read straight from the database file.
TEST_F(DevServiceTest, PasswordsAreStoredAsSaltedHashes) {
    json a = svc().admin("create-user", {{"email", "hash-a@nimbrel.example"}, {"password", "same-password-1"}});
    json b = svc().admin("create-user", {{"email", "hash-b@nimbrel.example"}, {"password", "same-password-1"}});
    ASSERT_TRUE(a.is_object() && b.is_object()) << svc().error();
    sqlite3* db = nullptr;
    // Opened read-only because the running service has the same file in use.
    ASSERT_EQ(sqlite3_open_v2((svc().data_dir() / "service.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    // Waits up to five seconds for a lock held by the service instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT password_hash FROM users WHERE email LIKE 'hash-%' ORDER BY email", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    std::vector<std::string> hashes;
    // Each value is copied into a string right away, since the pointer from sqlite3_column_text is
    // valid only until the next step or finalize.
    while (sqlite3_step(stmt) == SQLITE_ROW)
        hashes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    // The statement goes first: sqlite3_close refuses to close a connection that still has open
    // statements.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    ASSERT_EQ(hashes.size(), 2u);
    for (const auto& h : hashes) {
        EXPECT_EQ(h.rfind("pbkdf2-sha256$", 0), 0u) << h;
        EXPECT_EQ(h.find("same-password-1"), std::string::npos);
    }
    EXPECT_NE(hashes[0], hashes[1]) << "each password has its own salt";
}

// Uses TEST and its own services instead of the fixture, because it has to stop and restart the
// process, which the shared one must not go through.
TEST(DevServiceProcess, StopsCleanlyAndKeepsItsDataAcrossRestarts) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nbl-devservice-restart-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern must be writable and holds the
    // real folder name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    DevServiceOptions options;
    options.data_dir = dir / "data";
    options.seed_demo = false;

    // Declared outside the block, as these two values are what the second service is compared with
    // once the first is gone.
    std::string ca_before, password;
    {
        DevService first;
        ASSERT_TRUE(first.start(options)) << first.error();
        EXPECT_FALSE(first.ready_line().contains("demo"));
        std::ifstream ca(first.ca_path());
        ca_before.assign(std::istreambuf_iterator<char>(ca), {});
        json user = first.admin("create-user", {{"email", "keep@nimbrel.example"}});
        ASSERT_TRUE(user.is_object()) << first.error();
        password = user["password"];
        // The service is stopped inside the block, so its process has ended before another one
        // opens the same data folder.
        EXPECT_EQ(first.stop(), 0) << "SIGTERM ends the service with status 0";
    }
    DevService second;
    // Starts with the same options and therefore the same folder. An unchanged CA file means that
    // clients which trusted the first run can go on trusting the second.
    ASSERT_TRUE(second.start(options)) << second.error();
    std::ifstream ca(second.ca_path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ca), {}), ca_before) << "the CA is made once per folder";
    // Signing in with the password from the first run shows that the account and its hash were
    // kept on disk.
    HttpReply login = second.request("POST", "/api/mobile/auth/login",
                                     json{{"email", "keep@nimbrel.example"}, {"password", password}}.dump());
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(second.stop(), 0);
    // Removed only after the service has stopped, so no process is still writing to the folder.
    std::filesystem::remove_all(dir);
}

}  // namespace
