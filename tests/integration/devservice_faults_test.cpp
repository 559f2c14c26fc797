// The dev service's test hooks and measurement ports: injected faults on API and measurement endpoints, the
// request journal, the masked log, and the download and upload resources.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/devservice_fixture.h"

namespace {

using nimbrel::test_support::DevService;
using nimbrel::test_support::DevServiceOptions;
using nimbrel::test_support::HttpReply;
using nlohmann::json;

// Tests the dev service itself with plain HTTP requests, because the other suites rely on its
// faults and its journal. One service with two measurement ports serves the whole suite and is
// reset before each test. The usual course is to register a fault with set_fault(), send a request
// through servers() or measure(), and compare the reply with the one given without a fault. A
// fault with `times` is used up by matching requests; without it, the fault stays until it is
// cleared. A broken connection shows as a text in the reply's `error`, not as a failed call.
constexpr size_t kMiB = 1024 * 1024;

// SetUpTestSuite() starts the service and SetUp() brings it back to a known state, which the tests
// need: they count journal entries from zero and expect undisturbed answers at first. The helpers
// are static because they use only the shared service.
class DevServiceFaultTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = new DevService;
        DevServiceOptions options;
        // The second port is the target of redirects and lets a fault be tied to one port while
        // the other goes on answering normally.
        options.measure_ports = 2;
        if (!service_->start(options)) start_error_ = service_->error();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        // Comes before reset(), so that a service that did not start is reported with the reason
        // for it.
        ASSERT_TRUE(service_->running()) << start_error_;
        ASSERT_TRUE(service_->reset()) << service_->error();
    }

    static DevService& svc() { return *service_; }
    static HttpReply servers() { return svc().request("GET", "/api/mobile/servers"); }
    // `port` is an index into the service's measurement ports, 0 or 1 here, not a port number.
    // `path` may carry a query.
    static HttpReply measure(const std::string& method, const std::string& path, const std::string& body = {},
                             std::vector<std::string> headers = {}, size_t port = 0) {
        return svc().request_url(method, svc().measure_url(port) + path, body, headers);
    }

    static DevService* service_;
    static std::string start_error_;
};

DevService* DevServiceFaultTest::service_ = nullptr;
std::string DevServiceFaultTest::start_error_;

TEST_F(DevServiceFaultTest, ApiFaultsShapeTheAnswerForTheirEndpointOnly) {
    // The undisturbed answer is the yardstick for the cases below, so the server list has to read
    // the same on each request.
    const HttpReply natural = servers();
    ASSERT_EQ(natural.status, 200);
    const int other_port = svc().measure_ports()[1];

    struct Case {
        const char* name;
        json fault;
        long status;
        std::function<void(const HttpReply&)> check;
    };
    // Each case gives the fault, the expected status and a check of the reply. The checks that
    // refer to `natural` hold a reference to it, so it must outlive this table.
    const std::vector<Case> cases = {
        {"proxy error page",
         {{"status", 502}, {"body", "non_json"}},
         502,
         [](const HttpReply& r) {
             // json() hands back a discarded value for text that is not JSON, so a proxy page can
             // be examined without an exception.
             EXPECT_TRUE(r.json().is_discarded());
             // rfind() with position 0 can match only at the very start, so this asks whether the
             // body begins with the tag.
             EXPECT_EQ(r.body.rfind("<html>", 0), 0u);
         }},
        {"empty body", {{"status", 204}, {"body", "empty"}}, 204, [](const HttpReply& r) { EXPECT_EQ(r.body, ""); }},
        {"status only keeps the natural body",
         {{"status", 500}},
         500,
         [&](const HttpReply& r) { EXPECT_EQ(r.body, natural.body); }},
        {"not handled: the endpoint does not run",
         {{"status", 503}, {"handle", false}},
         503,
         [](const HttpReply& r) {
             // The service makes up an error body of its own here; the missing server list shows
             // that the endpoint did not run.
             EXPECT_EQ(r.json().value("error", ""), "HTTP 503");
             EXPECT_FALSE(r.json().contains("servers"));
         }},
        {"bare JSON array",
         {{"body", "json_array"}},
         200,
         [&](const HttpReply& r) { EXPECT_EQ(r.json(), natural.json()["servers"]); }},
        {"exact JSON",
         {{"status", 409}, {"body_json", {{"error", "conflict"}}}},
         409,
         [](const HttpReply& r) {
             EXPECT_EQ(r.json(), (json{{"error", "conflict"}}));
         }},
        {"redirect to another port",
         {{"redirect_port", other_port}},
         302,
         [&](const HttpReply& r) {
             EXPECT_EQ(r.header("Location"), "https://127.0.0.1:" + std::to_string(other_port) + "/api/mobile/servers");
         }},
        {"reset after 10 body bytes",
         {{"reset_after", 10}},
         200,
         [&](const HttpReply& r) {
             // The status line had already arrived when the connection broke, so the reply has
             // status 200 and an error at once, with just the first 10 bytes of the body.
             EXPECT_FALSE(r.error.empty());
             EXPECT_EQ(r.body, natural.body.substr(0, 10));
         }},
        {"slow drip delivers the whole body",
         {{"drip_bytes", 200}, {"drip_interval_ms", 10}},
         200,
         [&](const HttpReply& r) { EXPECT_EQ(r.body, natural.body); }},
    };
    for (const auto& c : cases) {
        // A copy, because the table is const; the endpoint and the count are the same for all
        // cases and are added here.
        json fault = c.fault;
        fault["endpoint"] = "/api/mobile/servers";
        fault["times"] = 1;
        ASSERT_GT(svc().set_fault(fault), 0) << c.name << ": " << svc().error();
        // Sent between setting the fault and using it. 401 is the usual answer without a token, so
        // the fault neither touched this endpoint nor was used up by it.
        EXPECT_EQ(svc().request("GET", "/api/mobile/auth/profile").status, 401) << c.name << ": other endpoints";
        HttpReply r = servers();
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
        c.check(r);
        // The second request must get the untouched answer again, which shows that the count of 1
        // was honoured.
        HttpReply after = servers();
        EXPECT_EQ(after.status, 200) << c.name << ": a fault with times=1 is used up";
        EXPECT_EQ(after.body, natural.body) << c.name;
    }
}

TEST_F(DevServiceFaultTest, FaultsMatchActionsAndBodySizes) {
    // The action in the query is part of the match, so one script path can have a fault for a
    // single action.
    ASSERT_GT(svc().set_fault({{"endpoint", "/cli_monitor_api.php?action=heartbeat"}, {"status", 409}}), 0);
    ASSERT_GT(svc().set_fault({{"endpoint", "/api/mobile/auth/login"}, {"max_body", 16}}), 0);

    // The made-up token would normally be refused with 401, so a 409 can only come from the fault.
    EXPECT_EQ(svc().request("POST", "/cli_monitor_api.php?action=heartbeat", "{}", {"X-AGENT-TOKEN: x"}).status, 409);
    EXPECT_EQ(svc().request("POST", "/cli_monitor_api.php?action=heartbeat", "{}", {"X-AGENT-TOKEN: x"}).status, 409)
        << "without times the fault stays";
    EXPECT_EQ(svc().request("GET", "/cli_monitor_api.php?action=poll-commands", "", {"X-AGENT-TOKEN: x"}).status, 401)
        << "another action of the same path is not affected";

    HttpReply large =
        svc().request("POST", "/api/mobile/auth/login", R"({"email":"someone@example.org","password":"x"})");
    // The body above has 46 bytes, over the limit of 16. The two bytes of "{}" pass and reach the
    // endpoint, which refuses them with its own 400.
    EXPECT_EQ(large.status, 413);
    EXPECT_FALSE(large.json().value("error", "").empty());
    EXPECT_EQ(svc().request("POST", "/api/mobile/auth/login", "{}").status, 400) << "a small body passes";

    ASSERT_TRUE(svc().clear_faults());
    // With the faults cleared, the same request falls back to the 401 for an unknown token.
    EXPECT_EQ(svc().request("POST", "/cli_monitor_api.php?action=heartbeat", "{}", {"X-AGENT-TOKEN: x"}).status, 401);
}

TEST_F(DevServiceFaultTest, DelayAndDripHoldTheAnswerBack) {
    ASSERT_GT(svc().set_fault({{"endpoint", "/api/mobile/servers"}, {"delay_ms", 300}, {"times", 1}}), 0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(servers().status, 200);
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

    const size_t size = servers().body.size();
    // Makes sure of several slices. At 100 bytes each, 1000 bytes make 10 slices and (1000 - 1) /
    // 100 = 9 pauses, or 450 ms; 201 bytes make 3 slices and 2 pauses. Subtracting one keeps an
    // exact multiple from counting a pause after the last slice.
    ASSERT_GT(size, 200u);
    ASSERT_GT(svc().set_fault(
                  {{"endpoint", "/api/mobile/servers"}, {"drip_bytes", 100}, {"drip_interval_ms", 50}, {"times", 1}}),
              0);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(servers().body.size(), size);
    // A pause follows every slice but the last.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50 * ((size - 1) / 100)));
}

TEST_F(DevServiceFaultTest, MalformedFaultsAreRefused) {
    // In turn: no endpoint, a status that HTTP does not have, an unknown kind of body, a misspelt
    // key, a value of the wrong type, a query that is not an action, and no object at all.
    // Refusing the misspelt key matters most to a test writer, whose fault would otherwise
    // silently do nothing.
    const json bad[] = {
        json{{"status", 500}},
        json{{"endpoint", "/api/mobile/servers"}, {"status", 42}},
        json{{"endpoint", "/api/mobile/servers"}, {"body", "xml"}},
        json{{"endpoint", "/api/mobile/servers"}, {"statuss", 500}},
        json{{"endpoint", "/api/mobile/servers"}, {"handle", "no"}},
        json{{"endpoint", "/api/mobile/servers?page=2"}, {"status", 500}},
        json::array({1, 2}),
    };
    for (const auto& fault : bad)
        EXPECT_EQ(svc().set_fault(fault), -1) << fault.dump();
    // A refused fault must not take effect in part: the endpoint most of them name still answers
    // normally.
    EXPECT_EQ(servers().status, 200);
}

TEST_F(DevServiceFaultTest, DownloadResourceSendsCkSizeMebibytesOfRandomBytes) {
    struct Case {
        const char* query;
        size_t mib;
    };
    // Without a size the resource sends 4 MiB, and a size of 0 is raised to 1. For ckSize=3 the
    // body must have 3 * 1048576 = 3145728 bytes; the nocache value does not change it.
    for (const Case& c : {Case{"?ckSize=3&nocache=1_0.5", 3}, Case{"", 4}, Case{"?ckSize=0", 1}}) {
        HttpReply r = measure("GET", std::string("/garbage.php") + c.query);
        ASSERT_EQ(r.status, 200) << c.query << r.error;
        EXPECT_EQ(r.body.size(), c.mib * kMiB) << c.query;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.mib * kMiB)) << c.query;
        // A compressed body would no longer have as many bytes on the wire as the measurement
        // counts.
        EXPECT_TRUE(r.header("Content-Encoding").empty());
    }
    HttpReply r = measure("GET", "/garbage.php?ckSize=1");
    // Among 4096 random bytes nearly all 256 values turn up, so the bound of 200 leaves ample room
    // for chance, while a repeated pattern of few values fails.
    std::set<unsigned char> distinct(r.body.begin(), r.body.begin() + 4096);
    EXPECT_GT(distinct.size(), 200u) << "the body is not a run of one byte";

    // Switched on only after the cases above, which need a Content-Length. A chunked reply does
    // not carry one, so its size can be checked only by counting the bytes received.
    ASSERT_TRUE(svc().set_measure_chunked(true));
    HttpReply chunked = measure("GET", "/garbage.php?ckSize=2");
    ASSERT_EQ(chunked.status, 200) << chunked.error;
    EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(chunked.header("Content-Length").empty());
    EXPECT_EQ(chunked.body.size(), 2 * kMiB);
}

TEST_F(DevServiceFaultTest, UploadResourceReadsAndDiscardsBodiesAndJournalsHeadersInOrder) {
    // The 5 extra bytes make the size no round number, 3145733, so a journal that counted in
    // blocks would be found out.
    const std::string body(3 * kMiB + 5, '\0');
    HttpReply r = measure("POST", "/empty.php?nocache=7_0.25", body,
                          {"Content-Type: application/octet-stream", "X-First: 1", "X-Second: 2"});
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "");
    HttpReply chunked = measure("POST", "/empty.php", std::string(kMiB, 'x'),
                                {"Content-Type: application/octet-stream", "Transfer-Encoding: chunked"});
    EXPECT_EQ(chunked.status, 200) << chunked.error;
    EXPECT_EQ(measure("GET", "/empty.php").status, 200) << "the ping resource";

    json entries = svc().journal("/empty.php");
    // Must hold before the entries are indexed. They stand in the order of the three requests
    // above: plain upload, chunked upload, ping.
    ASSERT_EQ(entries.size(), 3u);
    const json& upload = entries[0];
    EXPECT_EQ(upload["server"], "measure");
    EXPECT_EQ(upload["port"], svc().measure_ports()[0]);
    EXPECT_EQ(upload["method"], "POST");
    EXPECT_EQ(upload["query"], "nocache=7_0.25");
    EXPECT_EQ(upload["body_size"], body.size());
    EXPECT_EQ(upload["status"], 200);
    // The journal keeps headers as a list of name and value pairs, not as a map, because the order
    // in which a client sent them is part of what is tested.
    std::vector<std::string> names;
    for (const auto& h : upload["headers"])
        names.push_back(h[0]);
    auto first = std::find(names.begin(), names.end(), "X-First");
    auto second = std::find(names.begin(), names.end(), "X-Second");
    ASSERT_NE(first, names.end());
    EXPECT_LT(first, second);
    EXPECT_EQ(names.front(), "Host");
    // The chunked upload counts its content only: 1048576 bytes, without the chunk sizes sent
    // between them.
    EXPECT_EQ(entries[1]["body_size"], kMiB);
}

TEST_F(DevServiceFaultTest, MeasurementFaults) {
    const int other_port = svc().measure_ports()[1];
    // The faults on one endpoint follow each other in this test, so each is limited to one request
    // and is gone before the next is set.
    ASSERT_GT(svc().set_fault({{"endpoint", "/garbage.php"}, {"status", 500}, {"times", 1}}), 0);
    EXPECT_EQ(measure("GET", "/garbage.php?ckSize=1").status, 500);

    ASSERT_GT(svc().set_fault({{"endpoint", "/garbage.php"}, {"redirect_port", other_port}, {"times", 1}}), 0);
    HttpReply moved = measure("GET", "/garbage.php?ckSize=1");
    EXPECT_EQ(moved.status, 302);
    // The redirect changes the port but keeps the path and the query, so a client that follows it
    // asks for the same amount of data.
    EXPECT_EQ(moved.header("Location"), "https://127.0.0.1:" + std::to_string(other_port) + "/garbage.php?ckSize=1");

    // 300000 bytes lie well inside the 4 MiB asked for, so the connection breaks in the middle of
    // the body and the part received has exactly that size.
    ASSERT_GT(svc().set_fault({{"endpoint", "/garbage.php"}, {"reset_after", 300000}, {"times", 1}}), 0);
    HttpReply cut = measure("GET", "/garbage.php?ckSize=4");
    EXPECT_FALSE(cut.error.empty());
    EXPECT_EQ(cut.body.size(), 300000u);

    ASSERT_GT(svc().set_fault({{"endpoint", "/empty.php"}, {"max_body", 2 * kMiB}, {"times", 1}}), 0);
    HttpReply too_large =
        measure("POST", "/empty.php", std::string(3 * kMiB, '\0'), {"Content-Type: application/octet-stream"});
    EXPECT_EQ(too_large.status, 413) << too_large.error;

    ASSERT_GT(svc().set_fault({{"endpoint", "/empty.php"}, {"reset_after", 1000}, {"times", 1}}), 0);
    HttpReply upload_cut =
        measure("POST", "/empty.php", std::string(2 * kMiB, '\0'), {"Content-Type: application/octet-stream"});
    // An upload is cut while its body is still on the way, before the service has answered, hence
    // status 0. A download cut in its body still shows the status it began with.
    EXPECT_EQ(upload_cut.status, 0);
    EXPECT_FALSE(upload_cut.error.empty());

    // `port` takes a real port number, whereas the last argument of measure() is an index: 0 must
    // stay unaffected and 1 must get the 503.
    ASSERT_GT(svc().set_fault({{"endpoint", "/garbage.php"}, {"port", other_port}, {"status", 503}}), 0);
    EXPECT_EQ(measure("GET", "/garbage.php?ckSize=1", {}, {}, 0).status, 200) << "the fault names the other port";
    EXPECT_EQ(measure("GET", "/garbage.php?ckSize=1", {}, {}, 1).status, 503);
}

TEST_F(DevServiceFaultTest, JournalKeepsRawRequestsWhileTheLogMasksSecrets) {
    const auto& demo = svc().demo();
    // The requests up to the journal check carry each secret in a different place: the password in
    // a body, the session token in a bearer header, the key in a header and in a query, the agent
    // token in its own header. Each place needs masking in the log.
    HttpReply login =
        svc().request("POST", "/api/mobile/auth/login", json{{"email", demo.email}, {"password", demo.password}}.dump(),
                      {"X-Trace: journal-test"});
    ASSERT_EQ(login.status, 200);
    const std::string token = login.json()["token"];
    const std::string refresh = login.json()["refresh_token"];
    ASSERT_EQ(svc().request("GET", "/api/mobile/auth/profile", "", {"Authorization: Bearer " + token}).status, 200);
    HttpReply bound =
        svc().request("POST", "/cli_monitor_api.php?action=register",
                      json{{"hostname", "h"}, {"version", "2.2.0"}}.dump(), {"X-API-KEY: " + demo.api_key});
    ASSERT_EQ(bound.status, 200);
    const std::string agent_token = bound.json()["agent_token"];
    ASSERT_EQ(svc().request("GET", "/api.php?action=get-servers&api_key=" + demo.api_key).status, 200);
    ASSERT_EQ(
        svc().request("GET", "/cli_monitor_api.php?action=poll-commands", "", {"X-AGENT-TOKEN: " + agent_token}).status,
        200);

    json entries = svc().journal("/api/mobile/auth/login");
    ASSERT_EQ(entries.size(), 1u);
    // The journal must hold the password unmasked, because other tests compare request bodies with
    // what was typed.
    EXPECT_EQ(json::parse(entries[0]["body"].get<std::string>())["password"], demo.password);
    bool traced = false;
    for (const auto& h : entries[0]["headers"])
        traced = traced || (h[0] == "X-Trace" && h[1] == "journal-test");
    EXPECT_TRUE(traced);
    json servers_entry = svc().journal("/api.php");
    ASSERT_EQ(servers_entry.size(), 1u);
    EXPECT_EQ(servers_entry[0]["query"], "action=get-servers&api_key=" + demo.api_key);

    // Read after all the requests, so that each of them had its chance to leave a secret in the
    // log.
    const std::string log = svc().log_text();
    EXPECT_NE(log.find("/api/mobile/auth/login"), std::string::npos);
    // The parameter has to be there with its value replaced; a log that dropped the whole query
    // would pass the search for secrets but hide which request was made.
    EXPECT_NE(log.find("api_key=***"), std::string::npos);
    // The ready line is the hand-over to the test and carries the demo credentials; the request log does not.
    const std::string requests = log.substr(log.find('\n') + 1);
    // `refresh` was not sent in any request, only received in the login answer, so this covers the
    // logging of replies as well.
    for (const std::string& secret : {demo.password, demo.api_key, token, refresh, agent_token}) {
        EXPECT_EQ(requests.find(secret), std::string::npos) << "secret in the log: " << secret;
    }
    ASSERT_TRUE(svc().clear_journal());
    EXPECT_TRUE(svc().journal().empty());
}

}  // namespace
