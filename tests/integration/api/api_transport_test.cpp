// The account-API transport against the dev service: what goes on the wire, how every kind of answer becomes a
// reply pair, the token refresh on 401 (also under concurrency), TLS trust and time-outs.
#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>

#include "api/text.h"
#include "api_env.h"
#include "core/constants.h"

namespace nimbrel::testing {
namespace {

// Serves as journal path, as fault endpoint and, appended to the base address, as the full URL for
// _request.
constexpr const char* PROFILE = "/api/mobile/auth/profile";

// Logs in twice, first with a wrong password and then with the right one. The first attempt shows
// that leading spaces are not trimmed, since the service refuses it and its journal holds the
// password with both spaces.
TEST_F(ApiTest, LoginSendsUaHeadersAndJsonBodyAndStoresTheSession) {
    const std::string password = "  " + svc.demo().password;  // sent as typed: this one must be refused
    auto [refused_ok, refused_error] = api().login(svc.demo().email, password);
    EXPECT_FALSE(refused_ok);
    EXPECT_FALSE(refused_error.empty());
    // The message for a refused login must not contain the password that was typed.
    EXPECT_EQ(refused_error.find(password), std::string::npos);

    auto [ok, error] = api().login(svc.demo().email, svc.demo().password);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(error, "");

    // Both attempts are in the journal in the order they were made, so index 0 is the refused
    // login and index 1 the accepted one.
    json logins = journal("/api/mobile/auth/login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(json::parse(logins[0]["body"].get<std::string>()),
              (json{{"email", svc.demo().email}, {"password", password}}));
    const json& e = logins[1];
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["query"], "");
    EXPECT_EQ(header_of(e, "Accept"), "application/json");
    EXPECT_EQ(header_of(e, "User-Agent"), std::string(USER_AGENT));
    EXPECT_EQ(header_of(e, "Cache-Control"), "no-cache");
    EXPECT_EQ(header_of(e, "Content-Type"), "application/json");
    EXPECT_EQ(header_of(e, "Authorization"), std::nullopt);
    EXPECT_EQ(json::parse(e["body"].get<std::string>()),
              (json{{"email", svc.demo().email}, {"password", svc.demo().password}}));

    EXPECT_FALSE(config().get_string("jwt").empty());
    EXPECT_FALSE(config().get_string("refresh_token").empty());
    EXPECT_FALSE(config().get_string("user_name").empty());
    // Compared in lower case, since the stored address may be spelled with other capitals than the
    // typed one.
    EXPECT_EQ(lower(config().get_string("user_email")), lower(svc.demo().email));
}

TEST_F(ApiTest, GetCarriesBearerAndNoBodyOrContentType) {
    sign_in();
    // The path is relative to /api/mobile/ and its leading slashes are dropped: "///auth/profile"
    // must arrive as /api/mobile/auth/profile, which only() checks below.
    auto r = api().request("GET", "///auth/profile");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    EXPECT_TRUE(r.body["user"].is_object());

    json e = only(PROFILE);
    EXPECT_EQ(e["method"], "GET");
    EXPECT_EQ(header_of(e, "Authorization"), "Bearer " + config().get_string("jwt"));
    EXPECT_EQ(header_of(e, "Cache-Control"), "no-cache");
    EXPECT_EQ(header_of(e, "Content-Type"), std::nullopt);
    EXPECT_EQ(e["body_size"], 0);
}

TEST_F(ApiTest, PostWithoutBodySendsNothingAndNoContentType) {
    // _request takes a complete address, unlike request. The status does not matter as long as
    // there was an answer, because the test looks at what was sent.
    auto r = api()._request("POST", svc.base_url() + "/api/mobile/auth/refresh");
    EXPECT_NE(r.status, 0);
    json e = only("/api/mobile/auth/refresh");
    EXPECT_EQ(e["body_size"], 0);
    EXPECT_EQ(header_of(e, "Content-Type"), std::nullopt);
}

TEST_F(ApiTest, ExplicitEmptyTokenSendsNoAuthorization) {
    sign_in();
    // The third argument is the body and the fourth the token. An empty string means no token at
    // all, even though one is stored after sign_in; nullopt would use the stored one.
    auto r = api()._request("GET", svc.base_url() + PROFILE, std::nullopt, std::string(), 15, false);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(header_of(only(PROFILE), "Authorization"), std::nullopt);
}

// The reply pair for answers that are not a JSON object, and for no answer at all.
TEST_F(ApiTest, FailureAnswersBecomeReplyPairs) {
    sign_in();
    // What the proxy page looks like on the wire, to compare the error text with.
    ASSERT_GT(
        svc.set_fault({{"endpoint", "/api/mobile/geo/city"}, {"status", 502}, {"body", "non_json"}, {"times", 1}}), 0);
    // Sent by the fixture itself and not by the client, so this gives the raw page. It also uses
    // up the one-time fault set above.
    const std::string page = svc.request("GET", "/api/mobile/geo/city").body;
    ASSERT_FALSE(page.empty());

    struct Case {
        const char* name;
        json fault;
        int status;
        Json body;
    };
    // The rules shown here: text that is not JSON becomes the error, cut to 300 characters; an
    // empty body gives "HTTP" and the status, even for a successful 204; valid JSON that is not an
    // object goes under data, be it an array or the number 42. The status is passed on unchanged
    // in each case.
    const Case cases[] = {
        {"proxy_page", {{"status", 502}, {"body", "non_json"}}, 502, Json{{"error", api::first_chars(page, 300)}}},
        {"no_content", {{"status", 204}, {"body", "empty"}}, 204, Json{{"error", "HTTP 204"}}},
        {"empty_500", {{"status", 500}, {"body", "empty"}}, 500, Json{{"error", "HTTP 500"}}},
        {"json_array",
         {{"body_json", json::array({1, "two", json{{"three", 3}}})}},
         200,
         Json{{"data", Json::array({1, "two", Json{{"three", 3}}})}}},
        {"json_number", {{"status", 418}, {"body_json", 42}}, 418, Json{{"data", 42}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        fault["endpoint"] = "/api/mobile/geo/city";
        fault["times"] = 1;
        ASSERT_GT(svc.set_fault(fault), 0) << svc.error();
        // Any account route would do; this one takes no arguments and is the one the faults are
        // set on.
        auto r = api().geo_city();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

// The address is changed after the fixture has built the client, so the test relies on the client
// picking it up when the call is made.
TEST_F(ApiTest, NoConnectionGivesStatusZeroAndNoRetry) {
    ::setenv("NBL_SITE_URL", "https://127.0.0.1:1", 1);
    // A made-up session is stored to show that a call without an answer neither clears nor
    // replaces it.
    config().update(Json{{"jwt", "J"}, {"refresh_token", "R"}});
    auto r = api().profile();
    EXPECT_EQ(r.status, 0);
    const std::string error = r.body["error"];
    EXPECT_EQ(error.rfind(api::NO_CONNECTION, 0), 0u) << error;
    // The fixed text has to be followed by some detail about the cause, so the message must be
    // longer than the constant alone.
    EXPECT_GT(error.size(), std::string(api::NO_CONNECTION).size());
    EXPECT_EQ(r.body.size(), 1u);
    EXPECT_EQ(config().get_string("jwt"), "J");
    EXPECT_EQ(config().get_string("refresh_token"), "R");
}

TEST_F(ApiTest, UntrustedCertificateIsNoConnection) {
    ::unsetenv("NBL_CA_BUNDLE");
    // A new client is needed because the fixture's own was built while the bundle was still set.
    auto untrusting = std::make_unique<api::ApiClient>(config());
    auto r = untrusting->profile();
    EXPECT_EQ(r.status, 0);
    const std::string error = r.body["error"];
    EXPECT_EQ(error.rfind(api::NO_CONNECTION, 0), 0u) << error;
    EXPECT_NE(lower(error).find("certificate"), std::string::npos) << error;
    // The TLS handshake fails before any HTTP request is sent, so the service has nothing to
    // record.
    EXPECT_EQ(journal().size(), 0u);
}

TEST_F(ApiTest, ExpiredTokenIsRefreshedOnceAndTheCallRepeated) {
    sign_in();
    const std::string old_jwt = config().get_string("jwt");
    const std::string old_refresh = config().get_string("refresh_token");
    // The tokens expire on the service only; the configuration still holds them, so the client
    // learns of it from the 401.
    ASSERT_TRUE(svc.expire_tokens(svc.demo().email));

    auto r = api().profile();
    EXPECT_EQ(r.status, 200) << r.body.dump();

    json entries = journal();
    // The expected sequence is the call with the old token, the refresh, and the same call with
    // the new token.
    ASSERT_EQ(entries.size(), 3u) << entries.dump();
    EXPECT_EQ(entries[0]["path"], PROFILE);
    EXPECT_EQ(entries[0]["status"], 401);
    EXPECT_EQ(entries[1]["path"], "/api/mobile/auth/refresh");
    // The refresh identifies itself by the token in its body and must not send the expired bearer
    // along.
    EXPECT_EQ(header_of(entries[1], "Authorization"), std::nullopt);
    EXPECT_EQ(json::parse(entries[1]["body"].get<std::string>()), (json{{"refresh_token", old_refresh}}));
    EXPECT_EQ(entries[2]["path"], PROFILE);
    EXPECT_EQ(header_of(entries[2], "Authorization"), "Bearer " + config().get_string("jwt"));
    EXPECT_NE(config().get_string("jwt"), old_jwt);
    // The refresh token is replaced as well, so a client that kept the old one would be using an
    // outdated value next time.
    EXPECT_NE(config().get_string("refresh_token"), old_refresh);
}

// Sparse answers: what is absent keeps its stored or typed value.
TEST_F(ApiTest, SessionAnswersWithMissingFields) {
    ASSERT_GT(svc.set_fault({{"endpoint", "/api/mobile/auth/login"},
                             {"status", 200},
                             {"body_json", {{"token", "T1"}, {"user", {{"name", "Без почты"}}}}},
                             {"times", 1}}),
              0);
    // The answer has a name but no e-mail, so the typed address is stored in its place.
    ASSERT_TRUE(api().login("typed@nimbrel.example", "pw").first);
    EXPECT_EQ(config().get_string("jwt"), "T1");
    EXPECT_EQ(config().get_string("refresh_token"), "");
    EXPECT_EQ(config().get_string("user_name"), "Без почты");
    EXPECT_EQ(config().get_string("user_email"), "typed@nimbrel.example");

    // With no refresh token the call gives up before sending anything, which the empty count below
    // confirms.
    EXPECT_FALSE(api().refresh()) << "no refresh token stored";
    EXPECT_EQ(config().get_string("jwt"), "T1");
    EXPECT_EQ(count_path(journal(), "/api/mobile/auth/refresh"), 0u);

    config().set("refresh_token", "R1");
    ASSERT_GT(svc.set_fault({{"endpoint", "/api/mobile/auth/refresh"},
                             {"status", 200},
                             {"body_json", {{"token", "T2"}}},
                             {"times", 1}}),
              0);
    // The answer holds only a new access token, so the refresh token R1 and the user's details
    // must survive.
    EXPECT_TRUE(api().refresh());
    EXPECT_EQ(config().get_string("jwt"), "T2");
    EXPECT_EQ(config().get_string("refresh_token"), "R1");
    EXPECT_EQ(config().get_string("user_name"), "Без почты");
    EXPECT_EQ(config().get_string("user_email"), "typed@nimbrel.example");

    ASSERT_GT(svc.set_fault({{"endpoint", "/api/mobile/auth/login"},
                             {"status", 200},
                             {"body_json", {{"success", true}, {"token", ""}}},
                             {"times", 1}}),
              0);
    // An empty token counts as a failed login even when the answer says success, and the session
    // already stored is left alone.
    auto [ok, error] = api().login("typed@nimbrel.example", "pw");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "Не удалось войти");
    EXPECT_EQ(config().get_string("jwt"), "T2");
}

TEST_F(ApiTest, UnauthorizedWithoutRefreshTokenChangesNothing) {
    sign_in();
    // Without a refresh token the client cannot renew the session, so the 401 goes straight back
    // to the caller and the stored token stays.
    config().set("refresh_token", "");
    const std::string jwt = config().get_string("jwt");
    ASSERT_TRUE(svc.expire_tokens(svc.demo().email));

    auto r = api().profile();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(count_path(journal(), "/api/mobile/auth/refresh"), 0u);
    EXPECT_EQ(config().get_string("jwt"), jwt);
}

TEST_F(ApiTest, SecondUnauthorizedAfterRefreshIsReturnedWithoutAnotherRefresh) {
    sign_in();
    // Two faults, one for the first call and one for its repetition. The refresh between them is
    // not affected and succeeds, so the second 401 must end the exchange instead of starting
    // another round.
    ASSERT_GT(svc.set_fault({{"endpoint", PROFILE}, {"status", 401}, {"times", 2}}), 0);
    auto r = api().profile();
    EXPECT_EQ(r.status, 401);
    json entries = journal();
    EXPECT_EQ(count_path(entries, PROFILE), 2u);
    EXPECT_EQ(count_path(entries, "/api/mobile/auth/refresh"), 1u);
    EXPECT_FALSE(config().get_string("jwt").empty());
}

// Only an answer that rejects the refresh token signs the user out; a dropped connection or a failing server
// leaves the session to be renewed later.
TEST_F(ApiTest, FailedRefreshReturnsTheFirstReplyAndClearsTokensOnlyWhenRejected) {
    const struct {
        const char* name;
        json fault;
        bool signed_out;
    } cases[] = {
        {"server_error_500", {{"status", 500}}, false},
        {"unavailable_503", {{"status", 503}, {"body", "non_json"}}, false},
        {"connection_reset", {{"reset_after", 0}}, false},
        {"bad_request_400", {{"status", 400}}, true},
        {"unauthorized_401", {{"status", 401}}, true},
        {"forbidden_403", {{"status", 403}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signing in again each time restores the tokens that a rejecting case has cleared, and
        // empties the journal for the counts below.
        sign_in();
        const std::string name = config().get_string("user_name");
        const std::string jwt = config().get_string("jwt");
        const std::string refresh = config().get_string("refresh_token");
        // Makes the profile call fail with 401, which is what sets off the refresh that the fault
        // then spoils.
        ASSERT_TRUE(svc.expire_tokens(svc.demo().email));
        json fault = c.fault;
        fault["endpoint"] = "/api/mobile/auth/refresh";
        fault["times"] = 1;
        ASSERT_GT(svc.set_fault(fault), 0);

        auto r = api().profile();
        EXPECT_EQ(r.status, 401);
        json entries = journal();
        // One profile request means the call was not repeated: without a new token the caller gets
        // the first 401.
        EXPECT_EQ(count_path(entries, PROFILE), 1u);
        EXPECT_EQ(count_path(entries, "/api/mobile/auth/refresh"), 1u);
        EXPECT_EQ(config().get_string("jwt"), c.signed_out ? "" : jwt);
        EXPECT_EQ(config().get_string("refresh_token"), c.signed_out ? "" : refresh);
        // Even when the tokens are cleared, the user's name stays stored.
        EXPECT_EQ(config().get_string("user_name"), name);
        // Removes a fault that was not used, so it cannot reach the sign-in of the next round.
        ASSERT_TRUE(svc.clear_faults());
    }
}

TEST_F(ApiTest, EightThreadsMeetingAnExpiredTokenRefreshOnce) {
    sign_in();
    ASSERT_TRUE(svc.expire_tokens(svc.demo().email));
    // The answers are held back a little so that all calls are out with the old token before any refresh.
    ASSERT_GT(svc.set_fault({{"endpoint", PROFILE}, {"delay_ms", 300}, {"times", 8}}), 0);

    constexpr int N = 8;
    // The barrier holds each thread until all eight have arrived, so the calls start together.
    std::barrier start(N);
    // The start value -1 cannot be a real status, so a thread that never finished its call would
    // show up in the comparison.
    std::vector<int> statuses(N, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes only its own element and all are joined before the vector is
            // read, so no lock is needed.
            statuses[i] = api().profile().status;
        });
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(statuses, std::vector<int>(N, 200));
    json entries = journal();
    // Eight threads meet the 401 but only one refresh may go out; the others have to use the token
    // it obtained, since all of them end with status 200.
    EXPECT_EQ(count_path(entries, "/api/mobile/auth/refresh"), 1u) << entries.dump();
    size_t unauthorized = 0;
    for (const auto& e : entries)
        if (e["path"] == PROFILE && e["status"] == 401) ++unauthorized;
    // Checks the premise of the test. If some calls had started late with the new token, a single
    // refresh would prove less.
    EXPECT_EQ(unauthorized, static_cast<size_t>(N)) << "every call should have met the expired token";
}

TEST_F(ApiTest, ConnectionsAreReusedAcrossShortLivedThreads) {
    constexpr int CALLS = 12;
    for (int i = 0; i < CALLS; ++i) {
        // Each thread is joined before the next starts, so one connection could serve all calls.
        // Connections kept per thread would be lost with it, and twelve calls would open twelve.
        std::thread([&] { EXPECT_EQ(api().request("GET", "servers").status, 200); }).join();
    }
    EXPECT_GE(api().connections_opened(), 1u);
    // The limit is 12 / 3 = 4 and not 1, which allows for a few reconnects but not for one
    // connection per call.
    EXPECT_LE(api().connections_opened(), static_cast<uint64_t>(CALLS / 3)) << "connections are not being reused";
}

TEST_F(ApiTest, ReadTimeOutAppliesToEachWait) {
    // A body that arrives in pieces, each well within the time-out, though all of it takes longer.
    sign_in();
    // The gap of 400 ms is well below the 1.5 s time-out used next, but four gaps already add up
    // to 1.6 s.
    ASSERT_GT(svc.set_fault({{"endpoint", PROFILE}, {"drip_bytes", 16}, {"drip_interval_ms", 400}, {"times", 1}}), 0);
    auto start = std::chrono::steady_clock::now();
    auto slow = api()._request("GET", svc.base_url() + PROFILE, std::nullopt, std::nullopt, 1.5);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(slow.status, 200) << slow.body.dump();
    // Guards the premise: if the body came faster than the time-out, success would not show that
    // the limit applies to each wait separately.
    EXPECT_GT(took, std::chrono::milliseconds(1500)) << "the body was meant to take longer than one time-out";

    // One wait longer than the time-out.
    ASSERT_GT(svc.set_fault({{"endpoint", PROFILE}, {"delay_ms", 3000}, {"times", 1}}), 0);
    // The service stays silent for 3 s against a limit of 1 s. A read time-out is reported like a
    // missing connection, with status 0 and the same opening text.
    auto stalled = api()._request("GET", svc.base_url() + PROFILE, std::nullopt, std::nullopt, 1);
    EXPECT_EQ(stalled.status, 0);
    EXPECT_EQ(stalled.body["error"].get<std::string>().rfind(api::NO_CONNECTION, 0), 0u);
}

}  // namespace
}  // namespace nimbrel::testing

// The environment must be registered before RUN_ALL_TESTS, which starts it ahead of the first
// test. GoogleTest takes ownership of the object, so it must not be deleted here.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new nimbrel::testing::ServiceEnv);
    return RUN_ALL_TESTS();
}
