// The API client, the updater, the agent and the measurement engine against a server that answers badly on
// purpose: nesting deep enough to exhaust a recursive walk, enormous or pattern-hostile texts, answers that drip
// or never end, redirects given as relative references, certificates for another name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_daemon.h"
#include "agent/last_result.h"
#include "agent/result_reporter.h"
#include "api/api_client.h"
#include "api/reply.h"
#include "core/config.h"
#include "core/crash_log.h"
#include "core/event_queue.h"
#include "engine/speed_test_engine.h"
#include "support/cli_process.h"
#include "support/hostile_server.h"
#include "support/read_file.h"
#include "unit/core/temp_home.h"
#include "update/update_manager.h"

namespace nimbrel::testing {
namespace {

using test_support::HostileAnswer;
using test_support::HostileRequest;
using test_support::HostileServer;
using test_support::HostileServerOptions;
using Json = nlohmann::ordered_json;

// The brackets balance, so depth 3 gives [[[]]]: valid JSON that can be refused for its depth but
// not for its syntax.
std::string deep_array(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The innermost object needs a value, hence the 0: depth 2 gives {"a":{"a":0}}. Each level costs
// six bytes, so a depth of 100000 makes a text of 600,001 bytes.
std::string deep_object(size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i)
        s += R"({"a":)";
    return s + "0" + std::string(depth, '}');
}

// A fresh data folder and the environment that points our clients at one hostile server.
class Hostile : public ::testing::Test {
  protected:
    // The variables belong to the whole process, and the final 1 overwrites an earlier value.
    // Tests that start a new server for each case rely on that, and a test that wants an untrusted
    // CA must unset the bundle after this call, not before it.
    void use(const HostileServer& server) {
        ::setenv("NBL_SITE_URL", server.base_url().c_str(), 1);
        ::setenv("NBL_CA_BUNDLE", server.ca_path().c_str(), 1);
    }
    // Without this the next test in the process would inherit the address and CA file of a server
    // that is already gone.
    void TearDown() override {
        ::unsetenv("NBL_SITE_URL");
        ::unsetenv("NBL_CA_BUNDLE");
    }

    // Each test gets its own instance of the fixture, so settings, outbox and crash log of one
    // test are not seen by the next. Tests that run the command-line program hand it the same root
    // and then read its files from here.
    TempHome home_;
};

// The name only labels a failure in the trace. The body is an owning string because several of the
// bodies are put together at run time.
struct AnswerCase {
    const char* name;
    std::string body;
};

// Every answer goes to sign-in, the server list (both paths), binding by key and the command poll. Nothing may
// crash, sign in or bind on it, and no text handed back may grow with the answer.
TEST_F(Hostile, MalformedAnswersAreRefusedWithBoundedTexts) {
    // The deep value stands at the top, under a field the client reads for its message, beside
    // otherwise good credentials, and inside the lists of servers and commands, since each place
    // is reached by different reading code. The two runs of T and K look like secrets and are
    // matched by the searches for TTTT and KKKK below.
    const AnswerCase cases[] = {
        {"deep array", deep_array(100000)},
        {"deep object", deep_object(100000)},
        {"deep error", R"({"error":)" + deep_array(100000) + "}"},
        {"deep user beside a token", R"({"token":"t","refresh_token":"r","user":)" + deep_object(100000) + "}"},
        {"deep servers", R"({"servers":[)" + deep_object(100000) + "]}"},
        {"deep commands", R"({"commands":[)" + deep_array(100000) + "]}"},
        {"deep error of a bind", R"({"success":false,"error":{"x":)" + deep_array(100000) + "}}"},
        {"1 MiB error", Json{{"error", std::string(1 << 20, 'e')}}.dump()},
        {"token-like run", Json{{"error", "Bearer " + std::string(60000, 'T')}}.dump()},
        {"parameter-like run", Json{{"error", "api_key=" + std::string(60000, 'K')}}.dump()},
        {"success without credentials", R"({"success":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server gives the same body to every request of this pass, whatever the path, so one
        // case exercises all the calls below. The handler refers to c, which outlives the server
        // because both belong to the same pass of the loop.
        HostileServer server([&](const HostileRequest&) { return HostileAnswer::json(200, c.body); });
        use(server);
        core::Config config;
        api::ApiClient api(config);

        auto [signed_in, login_error] = api.login("a@b.example", "pw");
        EXPECT_FALSE(signed_in);
        EXPECT_LE(login_error.size(), api::MAX_SERVER_TEXT);
        // Cutting alone would not be enough here: a cut text could still begin with part of the
        // secret. Four letters in a row are enough to show that the run of 60,000 was shortened
        // but not masked.
        EXPECT_EQ(login_error.find("TTTT"), std::string::npos);
        EXPECT_EQ(login_error.find("KKKK"), std::string::npos);
        // A refused sign-in must leave no token behind. This matters for the answer that carries a
        // token beside a deep user, and for the one that reports success with no token at all.
        EXPECT_EQ(config.get_string("jwt"), "");

        EXPECT_TRUE(api.fetch_servers("key").empty());

        auto [bound, bind_error] = api.register_with_key("key", "host", "os", "1");
        if (!bound) {
            EXPECT_LE(bind_error.size(), api::MAX_SERVER_TEXT);
        }

        // The token is set by hand so that the poll is made as a bound device, whatever the
        // binding above came to.
        config.set("agent_token", "agent-token");
        EXPECT_TRUE(api.agent_poll().empty());
        api::Reply r = api._request("GET", server.base_url() + "/api/mobile/auth/profile");
        // The JSON library's dump() walks nested values recursively and throws on text that is not
        // valid UTF-8. A deep value let through into the reply, or a message cut in the middle of
        // a character, would therefore show up here.
        EXPECT_NO_THROW(r.body.dump());
    }
}

// Takes the answer by value and changes only its pace, so any ready answer can be slowed down. The
// time it takes is its length times the interval: 35 bytes at 100 ms last 3.5 s.
HostileAnswer dripping(HostileAnswer a, std::chrono::milliseconds interval) {
    a.drip_bytes = 1;
    a.drip_interval = interval;
    return a;
}

TEST_F(Hostile, DrippingAnswerEndsAtTheCallDeadline) {
    // One byte every 300 ms of a 40-byte answer: every wait for data is short, the whole answer takes 12 s.
    HostileServer server([](const HostileRequest&) {
        return dripping(HostileAnswer::json(200, R"({"success":true,"padding":"....................."})"),
                        std::chrono::milliseconds(300));
    });
    use(server);
    core::Config config;
    api::ApiClient api(config);
    // The last argument is a time-out of one second. It has to bound the call as a whole, because
    // a limit on each wait would start again with every byte and never run out at 300 ms a byte.
    api::Reply r = api._request("GET", server.base_url() + "/api/mobile/servers", std::nullopt, std::nullopt, 1);
    // Status 0 stands for a call without a usable HTTP answer. The server did begin a 200, but an
    // answer that is cut off must not be reported with that status.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.value("error", "").starts_with(api::NO_CONNECTION)) << r.body.dump();
}

TEST_F(Hostile, SignInToADrippingServerEndsAtItsDeadline) {
    // A valid sign-in answer at one byte a second: without a deadline for the whole call it would succeed after
    // more than a minute; sign-in's 15-s time-out gives it 30 s in all.
    const std::string answer = R"({"token":"jwt-from-a-slow-server","refresh_token":"r","user":{"name":"Slow"}})";
    HostileServer server(
        [&](const HostileRequest&) { return dripping(HostileAnswer::json(200, answer), std::chrono::seconds(1)); });
    use(server);
    core::Config config;
    api::ApiClient api(config);
    auto [ok, error] = api.login("a@b.example", "pw");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(error.starts_with(api::NO_CONNECTION)) << error;
    // What had arrived before the deadline must not be stored, even if it held part of a token.
    EXPECT_EQ(config.get_string("jwt"), "");
}

TEST_F(Hostile, MonitoringAnswersAreCutAndMaskedLikeEveryOther) {
    // An `error` that echoes the agent token and runs to megabytes reaches the card, the crash log and the
    // service's command status; it must arrive there cut and masked.
    const std::string token = "agent-token-must-not-leak-1";
    // The token is taken from the request's own header, so the answer echoes exactly what the
    // client sent. It is followed by 4 MiB of filler, which makes one answer test both the masking
    // and the cut.
    HostileServer server([&](const HostileRequest& r) {
        std::string echoed;
        for (const auto& [name, value] : r.headers)
            if (name == "X-AGENT-TOKEN") echoed = value;
        return HostileAnswer::json(503,
                                   Json{{"error", "bad token " + echoed + " " + std::string(4 << 20, 'x')}}.dump());
    });
    use(server);
    core::Config config;
    config.update({{"agent_token", token}, {"agent_id", "5"}});
    api::ApiClient api(config);
    api::Reply r = api.agent_report_result({{"dl", 1.0}});
    // The HTTP status survives the treatment of the body, so callers can still tell a refusal by
    // the server from a failed connection, which gives 0.
    EXPECT_EQ(r.status, 503);
    const std::string error = r.body.value("error", "");
    // The harmless start of the message must remain. Dropping the whole text would also hide the
    // token, but would leave the user without a reason.
    EXPECT_TRUE(error.starts_with("bad token ")) << error.substr(0, 80);
    EXPECT_EQ(error.find(token), std::string::npos) << error.substr(0, 80);
    EXPECT_LE(error.size(), 4 * api::MAX_SERVER_TEXT);
}

TEST_F(Hostile, EndlessAnswerIsTooLarge) {
    HostileServer server([](const HostileRequest&) {
        HostileAnswer a;
        // There is no Content-Length, and with "Connection: close" the body ends only when the
        // connection does. The client cannot learn the size beforehand and has to count what it
        // receives.
        a.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
        a.body = R"({"servers":[)";
        a.endless = true;
        return a;
    });
    use(server);
    core::Config config;
    api::ApiClient api(config);
    api::Reply r = api.request("GET", "servers");
    EXPECT_EQ(r.status, 0);
    // The whole body is compared, not just the message, so nothing of the partly received server
    // list may come along with the error.
    EXPECT_EQ(r.body, Json({{"error", "Ответ сервера слишком большой"}}));
}

// ---- updater and agent ----

const std::string kProgram = "MZ" + std::string(4000, 'p');

// The program is 4002 bytes long, which gives about 400 s at 100 ms a byte, 200 s at 50 ms and 20
// s at 5 ms. The tests below pick the interval by which limit they want to be reached first.
HostileAnswer dripping_file(std::chrono::milliseconds interval) {
    return dripping(HostileAnswer::json(200, kProgram), interval);
}

// Collects log lines that may come from a download or daemon thread while the test thread reads
// them, hence the mutex. It is held by a shared_ptr that the logging lambdas copy, so it lives as
// long as anything that can still log.
struct Logged {
    std::mutex mu;
    std::vector<std::string> lines;
    void operator()(const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
    }
    // Takes the mutex itself, and std::mutex is not recursive: a caller that already holds mu
    // would deadlock. It looks for a part of a line, so the tests need not know the library's
    // exact wording.
    bool has(const std::string& part) {
        std::lock_guard lock(mu);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// A folder that was never created counts as empty, since a download may fail before anything needs
// the folder.
bool no_files(const std::filesystem::path& dir) {
    std::error_code ec;
    return !std::filesystem::exists(dir, ec) || std::filesystem::is_empty(dir, ec);
}

TEST_F(Hostile, DrippingReleaseFileFallsBelowTheLowSpeedLimit) {
    // 4 KB at 10 bytes a second would take seven minutes; the limit ends it after its window.
    HostileServer server([](const HostileRequest&) { return dripping_file(std::chrono::milliseconds(100)); });
    use(server);
    core::Config config;
    auto log = std::make_shared<Logged>();
    update::UpdateManager updater(config, "agent", "2.2.0", [log](const std::string& l) { (*log)(l); });
    // Shortens the window over which the speed is judged, so the test takes seconds. The limit in
    // bytes keeps its default, and 10 bytes a second has to lie below it for this test to mean
    // anything.
    updater.download_limits.low_speed_seconds = 2;
    EXPECT_FALSE(updater.download({{"download_url", server.base_url() + "/f.exe"}, {"file_name", "f.exe"}}));
    EXPECT_TRUE(log->has("Скачивание обновления: ")) << (log->lines.empty() ? "" : log->lines[0]);
    // A partial file starts with the same bytes as a complete one, so it must not stay where it
    // could be taken for a finished download.
    EXPECT_TRUE(no_files(updater.download_dir())) << "no partial file is left";
}

TEST_F(Hostile, StopAbandonsARunningDownloadOfTheAgent) {
    HostileServer server([](const HostileRequest&) { return dripping_file(std::chrono::milliseconds(50)); });
    use(server);
    core::Config config;
    config.set("bg_monitor", true);
    api::ApiClient api(config);
    auto log = std::make_shared<Logged>();
    update::UpdateManager updater(config, "agent", "2.2.0", [log](const std::string& l) { (*log)(l); });
    core::EventQueue msgs;
    agent::AgentDaemon daemon(config, api, &updater, msgs, {});

    Json command{{"id", 7}, {"type", "update"}, {"params", {{"download_url", server.base_url() + "/f.exe"}}}};
    // The command is handled on another thread, so this one can watch for the request and call
    // stop() whether or not the handler waits for the download.
    auto handled = std::async(std::launch::async, [&] { daemon._handle_command(command); });
    // Waits at most 1500 times 20 ms, that is 30 s. Stopping before a request has gone out would
    // test a download that never ran, which is why the assertion after the loop ends the test.
    for (int i = 0; i < 1500 && server.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(server.requests().empty()) << "the download never started";
    // The order matters: stop() first tells the transfer to end, get() then waits for the handler
    // and rethrows what it threw, and join() waits for the daemon's own work. Only after that are
    // the log and the folder final. Left alone, the file would drip for about 200 s.
    daemon.stop();
    handled.get();
    daemon.join();
    EXPECT_TRUE(log->has("Скачивание обновления: Transfer stopped")) << (log->lines.empty() ? "" : log->lines[0]);
    EXPECT_TRUE(no_files(updater.download_dir())) << "no partial file is left";
}

TEST_F(Hostile, SignedReportToADrippingServerEndsAtItsDeadline) {
    // The monitoring API refuses, so the signed public-API report follows. Its 200 answer drips for 12 s; with a
    // 1-s time-out the report is given 2 s in all, and the report thread is free again.
    HostileServer server([](const HostileRequest& r) {
        // Only the signed report's address drips. Everything else is refused at once, so the time
        // spent is that of the second way of reporting and not of the first.
        if (r.path() == "/api.php")
            return dripping(HostileAnswer::json(200, R"({"success":true,"padding":"....................."})"),
                            std::chrono::milliseconds(300));
        return HostileAnswer::json(503, R"({"error":"maintenance"})");
    });
    use(server);
    core::Config config;
    // The agent token and id serve the monitoring API, while the api_key is what the public-API
    // report is signed with. All of them are needed to reach the second report after the first is
    // refused.
    config.update({{"agent_token", "agent-token-1"}, {"agent_id", "5"}, {"api_key", "nbk_signing_key_1"}});
    api::ApiClient api(config);
    core::EventQueue msgs;
    agent::LastResult last_result;
    core::CrashLog crash(home_.data_dir() / "crash.log");
    agent::ResultReporter reporter(config, api, msgs, last_result, /*is_agent=*/true, &crash);
    // Has to be set before report_result(), which starts the sending in the background.
    reporter.legacy_timeout = 1;
    reporter.report_result({{"dl", 10.0}, {"ul", 5.0}, {"ping", 3.0}, {"jitter", 0.5}, {"timestamp", 1700000000}});
    reporter.wait_idle();

    bool asked = false;
    for (const auto& r : server.requests())
        asked = asked || r.path() == "/api.php";
    // Shows that the dripping address was really asked, so the crash log entry below comes from a
    // report that was under way and not from one that failed before it was sent.
    EXPECT_TRUE(asked);
    const std::string log = test_support::slurp(home_.data_dir() / "crash.log");
    // The reporter leaves this mark in the crash log when the signed report fails. Had it waited
    // for the whole answer, the 200 would have counted as a success and there would be no entry.
    EXPECT_NE(log.find("[legacy_report]"), std::string::npos) << "the dripping report was not cut off";
    // The entry must describe the failure without the key that signed the request.
    EXPECT_EQ(log.find("nbk_signing_key_1"), std::string::npos) << log;
}

// The report's own status event, the last one the reporter posted.
std::optional<core::ReportStatusEvent> report_status(core::EventQueue& msgs) {
    // A copy is kept because the events taken from the queue live only as long as the loop. Events
    // of other types are skipped, and an empty result means that the reporter posted no status at
    // all.
    std::optional<core::ReportStatusEvent> last;
    // The count is far above what a test can post, so one call goes through everything that is
    // waiting.
    for (auto& e : msgs.take(1000000))
        if (auto* r = std::get_if<core::ReportStatusEvent>(&e)) last = *r;
    return last;
}

TEST_F(Hostile, AReportIsOnDiskWhileItsFirstSendingRuns) {
    // A quit while the first sending waits for its answer must not lose the report: it is queued before.
    std::atomic<bool> asked{false};
    // The handler runs on the server's side while the test polls the flag, so the flag is atomic.
    // Other requests are refused at once to keep them from being mistaken for the sending under
    // test.
    HostileServer server([&](const HostileRequest& r) {
        if (r.target.find("action=report-result") == std::string::npos)
            return HostileAnswer::json(503, R"({"error":"maintenance"})");
        // Set before the answer is returned, so the test wakes up while the client is still
        // waiting. The 35-byte body then takes 3.5 s, which is the time the test has to look at
        // the outbox.
        asked = true;
        return dripping(HostileAnswer::json(200, R"({"success":true,"padding":"......"})"),
                        std::chrono::milliseconds(100));
    });
    use(server);
    core::Config config;
    config.update({{"agent_token", "agent-token-1"}, {"agent_id", "5"}});
    api::ApiClient api(config);
    core::EventQueue msgs;
    agent::LastResult last_result;
    agent::ResultReporter reporter(config, api, msgs, last_result, /*is_agent=*/true, nullptr);
    // The timestamp serves as the mark of this report: it is searched for in the outbox file
    // below, so it must not occur there for another reason.
    reporter.report_result({{"dl", 10.0}, {"ul", 5.0}, {"ping", 3.0}, {"jitter", 0.5}, {"timestamp", 1700000123}});
    for (int i = 0; i < 1500 && !asked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(asked) << "the report was never sent";
    // Read before wait_idle(), since a delivered report is taken out of the queue again and the
    // check would then come too late.
    EXPECT_NE(test_support::slurp(home_.data_dir() / "outbox.json").find("1700000123"), std::string::npos)
        << "not on disk while its sending runs";
    // Returns once the background sending is over. The size of the outbox and the status event are
    // settled only from here on.
    reporter.wait_idle();
    EXPECT_EQ(reporter.outbox()->size(), 0u) << "delivered, so no longer queued";
    auto status = report_status(msgs);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->monitoring_saved);
}

TEST_F(Hostile, AReportThatCannotBeSavedIsNotCalledQueued) {
    HostileServer server([](const HostileRequest&) { return HostileAnswer::json(503, R"({"error":"maintenance"})"); });
    use(server);
    core::Config config;
    // With an agent token present the reporter sends straight away, so the refusal comes from the
    // report itself and not from a re-binding.
    config.update({{"agent_token", "agent-token-1"}, {"agent_id", "5"}});
    // The outbox's temporary file cannot be created, so nothing reaches the disk.
    std::filesystem::create_directories(home_.data_dir() / "outbox.json.tmp");
    api::ApiClient api(config);
    core::EventQueue msgs;
    agent::LastResult last_result;
    agent::ResultReporter reporter(config, api, msgs, last_result, /*is_agent=*/true, nullptr);
    reporter.report_result({{"dl", 10.0}, {"ul", 5.0}, {"ping", 3.0}, {"jitter", 0.5}, {"timestamp", 1700000124}});
    reporter.wait_idle();
    auto status = report_status(msgs);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->monitoring_saved);
    // Queued is a promise that the report will be sent later, even after a restart. With the
    // outbox file impossible to write, that promise cannot be kept.
    EXPECT_FALSE(status->monitoring_queued) << "the card would say \"в очереди на отправку\"";
    // The server's own reason is what the user gets to see, not the failure to write the file.
    EXPECT_EQ(status->detail, "maintenance");
}

TEST_F(Hostile, AReportIsOnDiskWhileTheDeviceRebindsForIt) {
    // Without an agent token the first sending is a re-binding, which can take as long as any sending.
    std::atomic<bool> asked{false};
    // Only the registration drips, for 42 bytes times 100 ms, about 4.2 s. It ends in a 503, so
    // the device is still without a token afterwards.
    HostileServer server([&](const HostileRequest& r) {
        if (r.target.find("action=register") == std::string::npos)
            return HostileAnswer::json(503, R"({"error":"maintenance"})");
        asked = true;
        return dripping(HostileAnswer::json(503, R"({"error":"maintenance","padding":"......"})"),
                        std::chrono::milliseconds(100));
    });
    use(server);
    core::Config config;
    // A key but no agent token: this combination is what makes the reporter bind the device again
    // before it can send anything.
    config.update({{"agent_id", "5"}, {"api_key", "nbk_rebind_key_1"}});
    api::ApiClient api(config);
    core::EventQueue msgs;
    agent::LastResult last_result;
    agent::ResultReporter reporter(config, api, msgs, last_result, /*is_agent=*/true, nullptr);
    reporter.report_result({{"dl", 10.0}, {"ul", 5.0}, {"ping", 3.0}, {"jitter", 0.5}, {"timestamp", 1700000125}});
    for (int i = 0; i < 1500 && !asked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(asked) << "the device never re-bound";
    // The report has to be stored before the binding starts, not merely before the sending.
    // Otherwise a quit during these seconds would lose it.
    EXPECT_NE(test_support::slurp(home_.data_dir() / "outbox.json").find("1700000125"), std::string::npos)
        << "not on disk while the re-binding runs";
    reporter.wait_idle();
    // No agent token came of it, so nothing is left waiting for one.
    EXPECT_EQ(reporter.outbox()->size(), 0u);
    auto status = report_status(msgs);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->monitoring_queued);
}

TEST_F(Hostile, HeadlessAgentOutlivesOddUpdateAnswers) {
    // Answers of the update check that the daemon passes on; none may end the agent, which must go on sending
    // heartbeats and stop cleanly when asked.
    const char* answers[] = {
        R"({"success":true,"needs_update":true})",
        R"({"success":true,"needs_update":true,"latest":null})",
        R"({"success":true,"needs_update":true,"latest":"2.9.0"})",
        R"({"success":true,"needs_update":true,"latest":290})",
        R"({"success":true,"needs_update":true,"latest":{"version":290,"download_url":7}})",
        R"({"success":true,"needs_update":"yes","latest":{"version":["2.9.0"]}})",
    };
    for (const char* check : answers) {
        SCOPED_TRACE(check);
        std::atomic<int> heartbeats{0};
        HostileServer server([&](const HostileRequest& r) {
            if (r.path() == "/api_updates.php") return HostileAnswer::json(200, check);
            if (r.target.find("action=heartbeat") != std::string::npos) {
                ++heartbeats;
                return HostileAnswer::json(200, R"({"success":true})");
            }
            return HostileAnswer::json(200, R"({"success":true,"commands":[]})");
        });
        use(server);
        {
            // The agent is a separate process and learns these settings from the data folder. The
            // inner block closes this Config before the program starts, so two owners never work
            // on the same files at once.
            core::Config config;
            config.update({{"agent_token", "agent-token-1"}, {"agent_id", "5"}, {"bg_monitor", true}});
        }
        // A tick of 10 ms makes the heartbeats, polls and update checks, which are counted in
        // ticks, fall due within the test's time.
        auto agent = test_support::start_program(NBL_CLI_PATH, {"agent", "--tick-ms", "10"}, home_.root());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // One heartbeat could have been sent before the odd answer was handled. A second one shows
        // that the loop went on. The deadline keeps a dead agent from hanging the test.
        while (heartbeats < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto run = test_support::stop_program(agent, SIGTERM, std::chrono::seconds(30));
        EXPECT_GE(heartbeats.load(), 2) << run.out << run.err;
        // An exit code of 0 means that the agent caught SIGTERM and ended by itself. The signal's
        // default action would have killed it, without the "stopping" line below.
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("agent: stopping"), std::string::npos) << run.out;
        // An exception that was caught and reported as an internal error would leave the agent
        // alive, so it has to be ruled out separately.
        EXPECT_EQ(run.err.find("внутренняя ошибка"), std::string::npos) << run.err;
        // These three bytes are U+FFFD, the replacement character. It would show that broken text
        // had been printed in place of a version.
        EXPECT_EQ(run.out.find("\xEF\xBF\xBD"), std::string::npos) << run.out;
    }
}

TEST_F(Hostile, HeadlessAgentRefusesRemoteUpdates) {
    // The system's packages update nimbrel-cli; a remote "update" must not replace it by the window program.
    std::atomic<int> polls{0};
    std::atomic<bool> answered{false};
    std::mutex mu;
    Json status;
    HostileServer server([&](const HostileRequest& r) {
        // The command is handed out with the first poll only. The counter rises only for polls,
        // because the left side of the condition is tested first.
        if (r.target.find("action=poll-commands") != std::string::npos && polls++ == 0)
            return HostileAnswer::json(
                200, Json{{"success", true},
                          {"commands",
                           {{{"id", 41},
                             {"type", "update"},
                             {"params", {{"download_url", "https://127.0.0.1:1/NimbrelAgent.exe"}}}}}}}
                         .dump());
        if (r.target.find("action=command-status") != std::string::npos) {
            std::lock_guard lock(mu);
            // With exceptions switched off, a malformed body gives a discarded value instead of a
            // throw inside the server's handler. The flag is raised after the status is stored, so
            // the waiting test never sees the one without the other.
            status = Json::parse(r.body, nullptr, false);
            answered = true;
        }
        return HostileAnswer::json(200, R"({"success":true,"commands":[]})");
    });
    use(server);
    {
        core::Config config;
        config.update({{"agent_token", "agent-token-1"}, {"agent_id", "5"}, {"bg_monitor", true}});
    }
    auto agent = test_support::start_program(NBL_CLI_PATH, {"agent", "--tick-ms", "10"}, home_.root());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waiting for a second poll as well gives the agent time to send another status for the same
    // command, which the count below would catch.
    while ((!answered || polls < 2) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto run = test_support::stop_program(agent, SIGTERM, std::chrono::seconds(30));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // The server is still alive here and its handler writes status under the same mutex.
    std::lock_guard lock(mu);
    EXPECT_EQ(status["command_id"], 41) << status.dump();
    EXPECT_EQ(status["status"], "failed") << status.dump();
    EXPECT_EQ(status["error"], agent::AgentDaemon::REMOTE_UPDATE_REFUSED) << status.dump();
    int status_answers = 0;
    // Each comparison adds 1 or 0. Exactly one status may be sent: the refusal, with no
    // "completed" before it that the service would take for the result.
    for (const auto& r : server.requests())
        status_answers += r.target.find("action=command-status") != std::string::npos;
    EXPECT_EQ(status_answers, 1) << "no early \"completed\"";
    EXPECT_NE(run.out.find("update: refused"), std::string::npos) << run.out;
}

TEST_F(Hostile, ServiceTextsReachTheAgentLogCut) {
    // A release version, a command id and a command type of a megabyte each: every line the daemon and the
    // updater log stays within a server text's bound instead of growing with the answer.
    const std::string huge(1 << 20, 'v');
    // Each of the three texts comes by its own way, the version through the update check and the
    // id and type through the poll, so both the updater and the daemon have to cut what they log.
    HostileServer server([&](const HostileRequest& r) {
        if (r.path() == "/api_updates.php")
            return HostileAnswer::json(
                200, Json{{"success", true}, {"needs_update", true}, {"latest", {{"version", huge}}}}.dump());
        if (r.target.find("action=poll-commands") != std::string::npos)
            return HostileAnswer::json(200,
                                       Json{{"success", true}, {"commands", {{{"id", huge}, {"type", huge}}}}}.dump());
        return HostileAnswer::json(200, R"({"success":true})");
    });
    use(server);
    core::Config config;
    config.update({{"agent_token", "agent-token-1"}, {"agent_id", "5"}, {"bg_monitor", true}});
    api::ApiClient api(config);
    auto log = std::make_shared<Logged>();
    update::UpdateManager updater(config, "agent", "2.2.0", [log](const std::string& l) { (*log)(l); });
    core::EventQueue msgs;
    agent::AgentDaemon::Hooks hooks;
    hooks.log = [log](const std::string& l) { (*log)(l); };
    agent::AgentDaemon daemon(config, api, &updater, msgs, hooks);
    agent::AgentDaemon::LoopState state;
    // Ticks are driven by hand on this thread, with the counters kept in state, so no daemon
    // thread or real time is needed. After this many ticks a command poll has fallen due.
    for (int i = 0; i < agent::POLL_TICKS; ++i)
        daemon.tick(state);

    // The three checks prove that each text did reach the log. Without them the length check below
    // would pass just as well on a log that says nothing.
    EXPECT_TRUE(log->has("Доступно обновление vvvv"));
    EXPECT_TRUE(log->has("update: vvvv"));
    EXPECT_TRUE(log->has("command \"vvvv"));
    // Taken only now, because has() locks the same mutex and would deadlock if it were already
    // held.
    std::lock_guard lock(log->mu);
    // One line can carry two of these texts, a command's id and its type, hence twice the bound.
    // The 64 bytes leave room for the fixed words around them.
    for (const auto& line : log->lines)
        EXPECT_LE(line.size(), 2 * api::MAX_SERVER_TEXT + 64)
            << line.substr(0, 60) << "… (" << line.size() << " bytes)";
}

TEST_F(Hostile, TrickleAboveTheLowSpeedLimitEndsAtTheDownloadDeadline) {
    // 200 bytes a second passes a 10-byte low-speed limit; the 4-KB file would take 20 s, the deadline is 2 s.
    HostileServer server([](const HostileRequest&) { return dripping_file(std::chrono::milliseconds(5)); });
    use(server);
    core::Config config;
    auto log = std::make_shared<Logged>();
    update::UpdateManager updater(config, "agent", "2.2.0", [log](const std::string& l) { (*log)(l); });
    // The file arrives at 200 bytes a second, twenty times this limit, so the low-speed rule stays
    // satisfied for the whole transfer and only the deadline can end it.
    updater.download_limits.low_speed_bytes = 10;
    updater.download_limits.low_speed_seconds = 2;
    updater.download_limits.deadline = 2;
    EXPECT_FALSE(updater.download({{"download_url", server.base_url() + "/f.exe"}, {"file_name", "f.exe"}}));
    EXPECT_TRUE(log->has("Скачивание обновления: ")) << (log->lines.empty() ? "" : log->lines[0]);
    EXPECT_TRUE(no_files(updater.download_dir())) << "no partial file is left";
}

TEST_F(Hostile, HeartbeatsGoOnWhileARemoteUpdateDownloads) {
    std::atomic<int> heartbeats{0};
    HostileServer server([&](const HostileRequest& r) {
        // At 50 ms a byte the file needs about 200 s, far longer than the ticks below, so the
        // download is sure to be running while the heartbeat is sent.
        if (r.path() == "/f.exe") return dripping_file(std::chrono::milliseconds(50));
        if (r.target.find("action=heartbeat") != std::string::npos) {
            ++heartbeats;
            return HostileAnswer::json(200, R"({"success":true})");
        }
        return HostileAnswer::json(200, R"({"success":true,"commands":[]})");
    });
    use(server);
    core::Config config;
    config.update({{"agent_token", "agent-token-1"}, {"agent_id", "5"}, {"bg_monitor", true}});
    api::ApiClient api(config);
    auto log = std::make_shared<Logged>();
    update::UpdateManager updater(config, "agent", "2.2.0", [log](const std::string& l) { (*log)(l); });
    core::EventQueue msgs;
    agent::AgentDaemon daemon(config, api, &updater, msgs, {});
    // Looks for the file's own path, as the daemon also sends the status of its command to this
    // server and any request at all would prove too little.
    auto download_asked = [&] {
        for (const auto& r : server.requests())
            if (r.path() == "/f.exe") return true;
        return false;
    };

    // Called on this thread on purpose: if handling the command waited for the download, the test
    // would be stuck here for minutes.
    daemon._handle_command(
        {{"id", 7}, {"type", "update"}, {"params", {{"download_url", server.base_url() + "/f.exe"}}}});
    for (int i = 0; i < 1500 && !download_asked(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(download_asked()) << "the download never started";
    agent::AgentDaemon::LoopState state;
    // Puts the next update check out of reach, so the ticks below spend nothing on it and only the
    // heartbeat is measured.
    state.next_update_check = INT64_MAX;
    for (int i = 0; i < agent::HEARTBEAT_TICKS; ++i)
        daemon.tick(state);
    // Exactly one heartbeat falls due in this many ticks. None would mean that the loop was held
    // up by the download.
    EXPECT_EQ(heartbeats.load(), 1);
    EXPECT_TRUE(daemon.updating()) << "the file drips for minutes; the heartbeat did not wait for it";

    // A second update meanwhile is refused with the reason.
    daemon._handle_command(
        {{"id", 8}, {"type", "update"}, {"params", {{"download_url", server.base_url() + "/g.exe"}}}});
    std::vector<Json> answers;
    for (const auto& r : server.requests())
        if (r.target.find("action=command-status") != std::string::npos) answers.push_back(Json::parse(r.body));
    // The size is checked with ASSERT because the lines below index both entries. They stand in
    // the order in which the commands were given.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["command_id"], 7);
    // The first command is answered while its file is still on the way, so "completed" here says
    // that the update was accepted, not that it was installed.
    EXPECT_EQ(answers[0]["status"], "completed");
    EXPECT_EQ(answers[1]["command_id"], 8);
    EXPECT_EQ(answers[1]["status"], "failed");
    EXPECT_EQ(answers[1]["error"], agent::AgentDaemon::UPDATE_BUSY);

    // stop() makes the transfer give up, and join() waits until it has. Only then is updating()
    // false for certain and the log line written.
    daemon.stop();
    daemon.join();
    EXPECT_FALSE(daemon.updating());
    EXPECT_TRUE(log->has("Скачивание обновления: Transfer stopped")) << (log->lines.empty() ? "" : log->lines[0]);
}

// ---- measurement ----

constexpr double PHASE = 1.5;

// The smallest record a phase is given in these tests: the base address is what varies, and it may
// end in a folder such as /st/, which relative redirects depend on.
Json server_record(const std::string& base) {
    return {{"id", 1}, {"name", "hostile"}, {"server", base}};
}

TEST_F(Hostile, RelativeRedirectsAreResolvedAgainstTheCurrentUrl) {
    // Resolution starts from /st/garbage.php. "data/big.bin" replaces the last segment and stays
    // under /st/, "../data/big.bin" also leaves st and ends at /data/big.bin, a leading slash
    // replaces the whole path, and "?moved=1" keeps the path and changes only the query.
    struct Case {
        const char* location;
        const char* target;  // where the data is, as the worker must ask for it
    } cases[] = {
        {"/data/big.bin", "/data/big.bin"},
        {"data/big.bin?part=1", "/st/data/big.bin?part=1"},
        {"../data/big.bin", "/data/big.bin"},
        {"?moved=1", "/st/garbage.php?moved=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        const std::string target = c.target;
        // A location that is resolved wrongly does not start with the target and gets the same
        // redirect again, so no data ever flows and the phase ends with 0. Only the right address
        // delivers the 256 KiB.
        HostileServer server([&](const HostileRequest& r) {
            // The engine appends its own nocache parameter to whatever target it requests.
            if (r.target.rfind(target, 0) == 0) return HostileAnswer::json(200, std::string(256 * 1024, 'z'));
            return HostileAnswer::headers(302, std::string("Location: ") + c.location + "\r\n");
        });
        use(server);
        engine::SpeedTestEngine engine;
        engine::PhaseFailures failures;
        EXPECT_GT(engine.run_phase("download", server_record(server.base_url() + "/st/"), PHASE, 2, true, &failures),
                  0.0);
        // The speed alone could come from a calculation, while the byte count shows that data
        // really arrived.
        EXPECT_GT(failures.bytes, 0u);
    }
}

// Each kind of failure a phase can meet, made by a server that behaves that way: the reason is the program's own
// Russian text, chosen by a stable code, and the library's words stay in the detail.
TEST_F(Hostile, PhaseThatMovedNothingSaysWhyInTheUsersWords) {
    using Handler = HostileServer::Handler;
    // The status line and headers are 19 bytes, which at 5 s a byte would take about 95 s against
    // a phase of 1.5 s. They are sent as the body because that is the part which is slowed down.
    const Handler dripping = [](const HostileRequest&) {
        HostileAnswer a;  // the head, a byte every 5 s: nothing arrives within the phase
        a.body = "HTTP/1.1 200 OK\r\n\r\n";
        a.drip_bytes = 1;
        a.drip_interval = std::chrono::seconds(5);
        return a;
    };
    const Handler ok = [](const HostileRequest&) { return HostileAnswer::json(200, "{}"); };
    // Every case expects the same failure in three forms: a fixed code for programs, a Russian
    // sentence for the user, and the technical words for whoever investigates. The checks keep
    // them apart, so a change in the library's wording cannot alter the first two.
    struct Case {
        const char* name;
        Handler handler;
        HostileServerOptions options;
        bool trusted;     // the server's CA is in NBL_CA_BUNDLE
        bool upload_too;  // an upload moves its body before any answer, so only a failed connection stops it
        const char* code;
        const char* text;
        const char* detail;  // the start of the library's or the engine's words
    } cases[] = {
        {"CA not trusted",
         ok,
         {},
         false,
         true,
         "certificate_untrusted",
         "сертификат сервера не признан доверенным",
         "certificate verify failed"},
        {"certificate for another name",
         ok,
         {.wrong_name = true},
         true,
         true,
         "certificate_wrong_name",
         "сертификат выдан для другого имени сервера",
         "certificate verify failed"},
        {"closed in the handshake",
         ok,
         {.close_in_handshake = true},
         true,
         true,
         "tls_failed",
         "не удалось установить защищённое соединение",
         "TLS handshake failed"},
        {"no answer",
         dripping,
         {},
         true,
         false,
         "no_answer",
         "сервер не ответил до конца фазы",
         "no answer before the phase ended"},
        {"server error",
         [](const HostileRequest&) { return HostileAnswer::json(503, "{}"); },
         {},
         true,
         false,
         "http_error",
         "сервер ответил ошибкой HTTP 503",
         "HTTP 503"},
        {"malformed head",
         [](const HostileRequest&) {
             HostileAnswer a;
             // The head is complete, but the length is not a number, so the client cannot tell
             // where the body would end.
             a.head = "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n";
             return a;
         },
         {},
         true,
         false,
         "malformed_answer",
         "сервер прислал неверный ответ",
         "invalid Content-Length"},
        {"closed inside the head",
         [](const HostileRequest&) {
             HostileAnswer a;
             // Ends after one header without the blank line that closes a head, so the connection
             // breaks off while the client is still reading headers.
             a.head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
             return a;
         },
         {},
         true,
         false,
         "server_closed",
         "сервер закрыл соединение",
         "connection closed before"},
        {"redirect to itself",
         [](const HostileRequest&) { return HostileAnswer::headers(302, "Location: /again\r\n"); },
         {},
         true,
         false,
         "too_many_redirects",
         "слишком много перенаправлений",
         "more than 10 redirects"},
        {"redirect to an empty host",
         [](const HostileRequest&) { return HostileAnswer::headers(302, "Location: https:///elsewhere\r\n"); },
         {},
         true,
         false,
         "bad_redirect",
         "перенаправление на неверный адрес",
         "redirect to a location without a host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(c.handler, c.options);
        use(server);
        // Must follow use(), which sets the variable for every case. The engine is created only
        // afterwards.
        if (!c.trusted) ::unsetenv("NBL_CA_BUNDLE");
        engine::SpeedTestEngine engine;
        for (const std::string phase : {"download", "upload"}) {
            // An upload can send data before the server says anything, so in these cases it would
            // move bytes and the expected speed of 0 would not hold.
            if (phase == "upload" && !c.upload_too) continue;
            // New for each phase, so a failure of the download cannot be taken for the reason of
            // the upload.
            engine::PhaseFailures failures;
            EXPECT_EQ(engine.run_phase(phase, server_record(server.base_url()), PHASE, 2, true, &failures), 0.0);
            const engine::TransferFailure* f = failures.nothing_moved_failure();
            // The pointer is null when no failure was counted. ADD_FAILURE with continue is used
            // because ASSERT would return from the whole test and hide the results of the
            // remaining cases.
            if (!f) {
                ADD_FAILURE() << phase << ": no failure counted";
                continue;
            }
            EXPECT_EQ(engine::failure_code_name(f->code), c.code) << phase;
            EXPECT_EQ(engine::failure_text(*f), c.text) << phase;
            EXPECT_TRUE(f->detail.starts_with(c.detail)) << phase << ": " << f->detail;
            const std::string word = phase == "download" ? "Загрузка" : "Отдача";
            // Checks the full sentence shown to the user: the phase's Russian name, the fixed
            // middle part, and the same reason as above.
            EXPECT_EQ(failures.nothing_moved(phase), word + ": ни один запрос не удался — " + c.text);
        }
    }
}

TEST_F(Hostile, RefusedConnectionsSayWhyInTheUsersWords) {
    int port;
    {
        // A server is started only to be given a free port and is closed at the end of the block.
        // Connecting to that port afterwards is refused, as nothing listens there any more.
        HostileServer gone([](const HostileRequest&) { return HostileAnswer::json(200, "{}"); });
        port = gone.port();
    }
    // No call to use() is needed: the connection is refused before TLS begins, so the CA plays no
    // part.
    engine::SpeedTestEngine engine;
    engine::PhaseFailures failures;
    EXPECT_EQ(engine.run_phase("download", server_record("https://127.0.0.1:" + std::to_string(port)), PHASE, 2, true,
                               &failures),
              0.0);
    const engine::TransferFailure* f = failures.nothing_moved_failure();
    // ASSERT ends the test here because the lines below dereference the pointer.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(engine::failure_code_name(f->code), "connection_refused");
    EXPECT_EQ(engine::failure_text(*f), "сервер отклонил подключение");
    EXPECT_TRUE(f->detail.starts_with("connect: ")) << f->detail;
}

// ---- command line ----

test_support::CliRun run_cli(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::string& input = "") {
    // The input becomes what the program reads from its standard input, such as the password line
    // of the sign-in test. Left empty, it gives the program nothing to read.
    return test_support::run_program(NBL_CLI_PATH, args, dir, input);
}

bool has_control_characters(const std::string& text) {
    // The type has to be unsigned. Where char is signed, the bytes of Cyrillic letters are
    // negative, would be below 0x20 and would count as control characters. Line feeds are allowed
    // because normal output has them, but tabs are not.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    // These two bytes are U+009B in UTF-8, a single character that some terminals treat like ESC
    // followed by "[". The loop above cannot see it, since both bytes are above 0x7F.
    return text.find("\xC2\x9B") != std::string::npos;
}

TEST_F(Hostile, CommandLinePrintsServerTextsWithoutControlCharacters) {
    // The text would clear the screen, set the window title, return to the start of the line and
    // switch the colour. The literal is split on purpose: a \x escape takes every hex digit that
    // follows, so "\x07fake" and "\x9B31m" would swallow the letters and digits after them.
    const std::string evil =
        "\x1b[2J\x1b]0;owned\x07"
        "fake\rline\nnext\xC2\x9B"
        "31m";
    HostileServer server([&](const HostileRequest& r) {
        if (r.path() == "/api/mobile/auth/login") return HostileAnswer::json(401, Json{{"error", evil}}.dump());
        return HostileAnswer::json(
            200,
            Json{{"servers", {{{"id", evil}, {"name", evil}, {"server_url", "s.example"}, {"sponsor_name", evil}}}}}
                .dump());
    });
    use(server);
    auto login = run_cli(home_.root(), {"login", "--email", "a@b.example"}, "pw\n");
    EXPECT_EQ(login.exit_code, 1) << login.err;
    // The readable part must still be there: the message is to be cleaned, not dropped.
    EXPECT_NE(login.err.find("fake"), std::string::npos) << login.err;
    EXPECT_FALSE(has_control_characters(login.err)) << login.err;

    auto servers = run_cli(home_.root(), {"servers"});
    EXPECT_EQ(servers.exit_code, 0) << servers.err;
    EXPECT_NE(servers.out.find("fake"), std::string::npos) << servers.out;
    std::string fields = servers.out;
    // Tabs separate the columns and would count as control characters, so they are removed from a
    // copy first. A tab inside a server's text would go unnoticed by this check.
    std::erase(fields, '\t');  // the columns' own separators
    EXPECT_FALSE(has_control_characters(fields)) << servers.out;
}

TEST_F(Hostile, TestCommandSaysWhyAPhaseMovedNothing) {
    // The first run of a new user against a server whose CA is not trusted. A reachable server moving no data
    // still gives 0.0 and success; the reason goes to standard error in Russian and beside the record in --json
    // with its code and the library's words; the latency probes of phases that moved nothing measured an idle
    // line and are not reported.
    HostileServer server([](const HostileRequest&) { return HostileAnswer::json(200, "{}"); });
    use(server);
    ::unsetenv("NBL_CA_BUNDLE");
    // Both forms of output are run against the same server, because the reason goes to standard
    // error in either case while standard output differs.
    for (bool json : {true, false}) {
        SCOPED_TRACE(json ? "--json" : "text");
        std::vector<std::string> args = {"test", "--server", server.base_url(), "--seconds", "4"};
        if (json) args.push_back("--json");
        auto run = run_cli(home_.root(), args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        for (const char* word : {"Загрузка", "Отдача"})
            EXPECT_NE(run.err.find(std::string(word) +
                                   ": ни один запрос не удался — сертификат сервера не признан доверенным\n"),
                      std::string::npos)
                << run.err;
        // The library's English words are meant for the crash log and the JSON record, so they
        // must not appear among the messages for the user.
        EXPECT_EQ(run.err.find("certificate verify failed"), std::string::npos) << run.err;
        if (!json) {
            EXPECT_NE(run.out.find("Задержка под нагрузкой: ↓ — · ↑ —\n"), std::string::npos) << run.out;
            // The text form ends here, as the rest reads standard output as JSON.
            continue;
        }
        // Parsing throws on anything besides the record, so this also checks that messages stay
        // out of standard output when --json is given.
        Json result = Json::parse(run.out);
        EXPECT_EQ(result["dl"], 0.0);
        EXPECT_EQ(result["ul"], 0.0);
        for (const std::string phase : {"download", "upload"}) {
            EXPECT_EQ(result.value(phase + "_error", ""), "сертификат сервера не признан доверенным") << run.out;
            EXPECT_EQ(result.value(phase + "_error_code", ""), "certificate_untrusted") << run.out;
            EXPECT_TRUE(result.value(phase + "_error_detail", "").starts_with("certificate verify failed: "))
                << run.out;
        }
        // The values have to be null and not 0, since a latency of 0 ms would read as an excellent
        // measurement rather than as none.
        for (const char* key : {"latency_down", "latency_up"}) {
            EXPECT_TRUE(result[key]["median_ms"].is_null()) << run.out;
            EXPECT_TRUE(result[key]["p90_ms"].is_null()) << run.out;
        }
    }
    // The library's words are kept for whoever looks into a failure.
    std::string crash = test_support::slurp(home_.data_dir() / "crash.log");
    // The entry consists of the phase in brackets, then the code and the library's words on the
    // next line, so a log can be searched by the stable code.
    EXPECT_NE(crash.find("[test:download]\ncertificate_untrusted: certificate verify failed: "), std::string::npos)
        << crash;
}

}  // namespace
}  // namespace nimbrel::testing
