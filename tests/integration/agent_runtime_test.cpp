// The agent runtime against a real dev service: remote commands, reporting paths, the daemon's schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "../support/devservice_fixture.h"
#include "../unit/core/temp_home.h"
#include "agent/agent_daemon.h"
#include "agent/binding.h"
#include "agent/identity.h"
#include "agent/last_result.h"
#include "agent/remote_test.h"
#include "agent/result_reporter.h"
#include "agent/test_gate.h"
#include "api/api_client.h"
#include "core/config.h"
#include "core/crash_log.h"
#include "core/event_queue.h"
#include "engine/speed_test_engine.h"
#include "platform/platform.h"
#include "update/update_manager.h"

using namespace nimbrel;
using agent::Json;
namespace fs = std::filesystem;

namespace {

// Fixture that gives each test its own dev service, temporary home directory and signed-in agent.
// Tests drive the daemon by hand through ticks(), with a clock they move themselves, or call the
// reporter directly. They then compare what the service journaled, what it stored and which events
// reached msgs. A fault set with svc.set_fault names an endpoint and how many requests it applies
// to, so the number of requests sent is part of what a test fixes.
class AgentRuntime : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here ends SetUp and skips the test body, but TearDown still runs. The
        // pointers may then be null, which is why TearDown checks them.
        ASSERT_TRUE(svc.start()) << svc.error();
        ::setenv("NBL_SITE_URL", svc.base_url().c_str(), 1);
        ::setenv("NBL_CA_BUNDLE", svc.ca_path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.root() / "xdg").c_str(), 1);
        // Built after the environment variables are set, so that the config and the client can
        // find the temporary directory, the service's address and its CA file from their first
        // use.
        cfg = std::make_unique<core::Config>();
        api = std::make_unique<api::ApiClient>(*cfg);
        engine = std::make_unique<engine::SpeedTestEngine>(cfg.get(), &msgs);
        updater = std::make_unique<update::UpdateManager>(*cfg, "agent");
        crash = std::make_unique<core::CrashLog>(cfg->dir() / "crash.log");
        reporter = std::make_unique<agent::ResultReporter>(*cfg, *api, msgs, last, true, crash.get());
        auto bound = agent::sign_in(*cfg, *api, svc.demo().email, svc.demo().password, /*agent_mode=*/true);
        ASSERT_TRUE(bound.ok) << bound.message;
        // Reads the id that the sign-in left in the config. stoll throws on an empty string, so
        // the check on bound.ok has to come first.
        agent_id = std::stoll(cfg->get_string("agent_id"));
        cfg->set("test_seconds", 4);

        agent::AgentDaemon::Hooks hooks;
        // A measurement blocks for seconds, so each one runs on its own thread and the tick
        // returns at once. The id is copied into the thread because the reference may not outlive
        // this call. The thread also uses the fixture's members, so it must be joined before they
        // are destroyed.
        hooks.run_remote_test = [this](const Json& id) {
            remote_threads.emplace_back([this, id] {
                agent::run_remote_test(id, gate, msgs, *api, *reporter, [this] { return engine->run_test(); });
            });
        };
        // Counts the request instead of ending the process, so a test can check both that a quit
        // was asked for and that none was.
        hooks.quit_app = [this] { ++quits; };
        hooks.system_info = [] { return Json{{"hostname", "test-host"}, {"cpu_usage", 1.5}}; };
        // Reads the member on every call, so a test moves the daemon's time by changing now.
        // Update checks follow this clock, while heartbeats and polls follow the number of ticks.
        hooks.now = [this] { return now; };
        // Ignores the requested duration and waits five milliseconds, which keeps a running loop
        // fast. It still waits on the flag, so a stop request is noticed.
        hooks.sleep = [](agent::StopFlag& flag, std::chrono::milliseconds) {
            return flag.wait_for(std::chrono::milliseconds(5));
        };
        daemon = std::make_unique<agent::AgentDaemon>(*cfg, *api, updater.get(), msgs, hooks);
        // Removes the requests made by the sign-in, so that tests count only their own. A leftover
        // registration would upset the tests that count re-bindings.
        ASSERT_TRUE(svc.clear_journal());
    }

    // The order matters: remote threads can still hand a report to the reporter, so they are
    // joined before wait_idle(), and all background work ends before the environment is taken
    // away. A test that joins remote_threads itself must also clear the vector, since joining a
    // thread twice throws.
    void TearDown() override {
        if (daemon) daemon->join();
        for (auto& t : remote_threads)
            t.join();
        if (reporter) reporter->wait_idle();
        ::unsetenv("NBL_SITE_URL");
        ::unsetenv("NBL_CA_BUNDLE");
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // Runs the daemon's loop body on the test's own thread. The counters live in loop, so a second
    // call carries on where the first stopped, and the hooks have been called by the time this
    // returns.
    void ticks(int n) {
        for (int i = 0; i < n; ++i)
            daemon->tick(loop);
    }

    // Journal entries for a path, narrowed to one monitoring action when given.
    std::vector<Json> sent(const std::string& path, const std::string& action = "") {
        std::vector<Json> out;
        Json all = svc.journal(path);
        for (const auto& e : all) {
            // An entry without a query counts as having an empty one, so it is skipped once an
            // action is asked for. The match is on part of the query: "heartbeat" looks for
            // "action=heartbeat" anywhere in it.
            if (!action.empty() && e.value("query", std::string()).find("action=" + action) == std::string::npos)
                continue;
            out.push_back(Json::parse(e.dump()));
        }
        return out;
    }

    // Goes through text so that the result has the agent's Json type, whatever type the admin call
    // returns.
    Json commands() { return Json::parse(svc.admin("commands", {{"agent_id", agent_id}}).dump()); }

    // Asks the service afresh on each call, so the state reflects the ticks just run. Returns null
    // when the service lists no command with this id.
    Json command(int64_t id) {
        for (const auto& c : commands())
            if (c["id"] == id) return c;
        return nullptr;
    }

    // Members are destroyed in reverse order, so the daemon and the reporter go before the client,
    // config and queue they were given references to. Keep new members below whatever they use.
    nimbrel::testing::TempHome home;
    test_support::DevService svc;
    core::EventQueue msgs;
    std::unique_ptr<core::Config> cfg;
    std::unique_ptr<api::ApiClient> api;
    std::unique_ptr<engine::SpeedTestEngine> engine;
    std::unique_ptr<update::UpdateManager> updater;
    std::unique_ptr<core::CrashLog> crash;
    // Shared by all remote test threads; its test_lock is what lets one measurement run and turns
    // a second one away.
    agent::TestGate gate;
    agent::LastResult last;
    std::unique_ptr<agent::ResultReporter> reporter;
    std::unique_ptr<agent::AgentDaemon> daemon;
    // Kept by the fixture so that tick() can be called without starting the daemon's thread.
    agent::AgentDaemon::LoopState loop;
    std::vector<std::thread> remote_threads;
    // Atomic because the quit hook may be called from a thread other than the test's.
    std::atomic<int> quits{0};
    // The fake time, in seconds. It is a plain integer, so change it only while no daemon thread
    // is running.
    int64_t now = 1'800'000'000;
    int64_t agent_id = 0;
};

// Drains the queue and returns the newest report status, or nothing if there was none. Events of
// other kinds are thrown away, so a test that needs them must take them first, and a second call
// sees only what was posted in between.
std::optional<core::ReportStatusEvent> last_report(core::EventQueue& q) {
    std::optional<core::ReportStatusEvent> found;
    for (auto& e : q.take(100000))
        if (auto* r = std::get_if<core::ReportStatusEvent>(&e)) found = *r;
    return found;
}

}  // namespace

// Both commands arrive in one poll and start two threads that compete for the gate. Either may
// win, so the test counts outcomes instead of expecting the first command to succeed.
TEST_F(AgentRuntime, RemoteMeasurementIsReportedOnceAndASecondIsRefused) {
    int64_t first = svc.queue_command(agent_id, "run_test");
    int64_t second = svc.queue_command(agent_id, "run_test");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ticks(agent::POLL_TICKS);
    // The hook runs inside the tick, so both threads exist as soon as ticks() returns and no
    // waiting is needed here.
    ASSERT_EQ(remote_threads.size(), 2u);
    for (auto& t : remote_threads)
        t.join();
    // TearDown joins whatever is left in the vector, and these threads have already been joined.
    remote_threads.clear();
    // The report is sent in the background after the measurement, so the service's records are
    // complete only after this.
    reporter->wait_idle();

    Json a = command(first), b = command(second);
    std::vector<Json> states{a, b};
    int completed = 0, refused = 0;
    for (const auto& c : states) {
        if (c["state"] == "completed") ++completed;
        // The refusal is recognised by its exact text, so a command that failed for another reason
        // counts as neither and the test fails.
        if (c["state"] == "failed" && c["error"] == "Агент уже выполняет замер") ++refused;
    }
    EXPECT_EQ(completed, 1) << a.dump() << b.dump();
    EXPECT_EQ(refused, 1) << a.dump() << b.dump();

    auto reports = sent("/cli_monitor_api.php", "report-result");
    ASSERT_EQ(reports.size(), 1u);
    Json body = Json::parse(reports[0]["body"].get<std::string>());
    // The single report must carry the id of whichever command got the gate.
    const int64_t winner = a["state"] == "completed" ? first : second;
    EXPECT_EQ(body["command_id"], winner);
    EXPECT_GT(body["dl"].get<double>(), 0.0);
    // The history is a separate request from the monitoring report, and the refused command must
    // add to neither.
    EXPECT_EQ(sent("/api/mobile/measurement/save").size(), 1u);
    auto report = last_report(msgs);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->monitoring_saved);
    EXPECT_TRUE(report->history_saved);
    // The id of the saved history entry is expected back in the last result.
    EXPECT_TRUE(last.get().contains("measurement_id"));
    EXPECT_TRUE(gate.test_lock.try_lock());  // released at the end
    gate.test_lock.unlock();
}

// _report_worker is called directly, so everything it sends has been sent when it returns. The
// first half follows a 401, which leads to a new registration and a second try; the second half
// follows a 500, which leads to the signed report instead.
TEST_F(AgentRuntime, RefusedReportRebindsAndAFailedOneFallsBackToTheSignedReport) {
    Json result{{"dl", 94.256},   {"ul", 41.0},      {"ping", 12.3456},           {"jitter", 1.2},
                {"server_id", 1}, {"server", "dev"}, {"timestamp", 1'700'000'000}};
    cfg->set("api_key", svc.demo().api_key);

    // The fault is used up by the first attempt, so the repeat after re-binding reaches the real
    // handler. That makes two reports and one registration, and no signed report because the
    // repeat was accepted.
    ASSERT_GT(svc.set_fault({{"endpoint", "/cli_monitor_api.php?action=report-result"}, {"status", 401}, {"times", 1}}),
              0);
    reporter->_report_worker(result, std::nullopt, last.replace(result));
    EXPECT_EQ(sent("/cli_monitor_api.php", "report-result").size(), 2u);
    EXPECT_EQ(sent("/api/mobile/agent/register").size(), 1u);
    EXPECT_TRUE(sent("/api.php").empty());
    auto ok = last_report(msgs);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->monitoring_saved);
    EXPECT_EQ(ok->detail, "");

    // The second half counts from zero again; without this the two earlier reports and the
    // registration would be included.
    ASSERT_TRUE(svc.clear_journal());
    ASSERT_GT(svc.set_fault({{"endpoint", "/cli_monitor_api.php?action=report-result"},
                             {"status", 500},
                             {"body_json", {{"error", "сервер занят"}}},
                             {"times", 1}}),
              0);
    reporter->_report_worker(result, std::nullopt, last.replace(result));
    // A server error says nothing against the agent's credentials, so there is no re-binding and
    // no second try on this path.
    EXPECT_EQ(sent("/cli_monitor_api.php", "report-result").size(), 1u);
    EXPECT_TRUE(sent("/api/mobile/agent/register").empty());
    auto signed_reports = sent("/api.php", "submit-result");
    ASSERT_EQ(signed_reports.size(), 1u);
    EXPECT_EQ(signed_reports[0]["status"], 200);  // the service's signature check accepted it
    Json signed_body = Json::parse(signed_reports[0]["body"].get<std::string>());
    // The result holds the timestamp as a number, but the signed report has to carry it as a
    // string.
    EXPECT_TRUE(signed_body["timestamp"].is_string());
    auto failed = last_report(msgs);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->monitoring_saved);
    EXPECT_TRUE(failed->history_saved);
    // The service's own error text is kept as the detail even though the fallback went through, so
    // the user can learn why monitoring did not save the result.
    EXPECT_EQ(failed->detail, "сервер занят");
}

// Runs four update commands one after another, then checks for each the sequence of answers, the
// final state on the service and what is left on disk. An unknown command and a shutdown follow.
TEST_F(AgentRuntime, UpdateCommandsAreAnsweredFirstAndBadFilesInstallNothing) {
    fs::path file = home.root() / "NimbrelAgent.exe";
    // The leading bytes are those of a Windows executable, followed by 100000 bytes of filler. The
    // temporary stream closes at the end of the statement, so the file is complete before it is
    // published.
    std::ofstream(file, std::ios::binary) << "MZ" << std::string(100000, 'x');
    Json release = svc.admin("publish", {{"file", file.string()}, {"version", "2.3.0"}});
    ASSERT_TRUE(release.contains("download_url")) << release.dump();
    const std::string url = release["download_url"];

    // One at a time: a download runs beside the daemon's loop, which refuses a second one meanwhile.
    auto one_update = [&](const Json& params) {
        int64_t id = svc.queue_command(agent_id, "update", params);
        ticks(agent::POLL_TICKS);
        // Waits for the download that the tick started; only then is the second answer sent and
        // the next command accepted.
        daemon->join();
        EXPECT_FALSE(daemon->updating());
        return id;
    };
    // Four cases: a digest that does not match the file, an address that is not https, a download
    // that succeeds and stops at the installation, and a command with no address at all. The last
    // has nothing to download, so it gets no second answer.
    int64_t bad_digest = one_update({{"download_url", url}, {"version", "2.3.0"}, {"sha256", std::string(64, '0')}});
    int64_t plain_http = one_update({{"download_url", "http://127.0.0.1:1/x.exe"}});
    int64_t good = one_update({{"download_url", url}, {"version", "2.3.0"}});
    int64_t no_url = one_update({{"version", "2.3.0"}});

    // Each is answered "completed" before its download; one that then fails gets a second answer with the reason,
    // so the service does not record a failed update as done.
    const struct {
        int64_t id;
        std::vector<std::string> states;
        std::string error;
    } expected[] = {
        {bad_digest, {"completed", "failed"}, "Скачивание обновления: Контрольная сумма SHA-256 не совпала"},
        {plain_http, {"completed", "failed"}, "Скачивание обновления: адрес загрузки не https"},
        {good, {"completed", "failed"}, "Установка обновления: эта сборка не обновляет себя сама"},
        {no_url, {"completed"}, ""},
    };
    const auto statuses = sent("/cli_monitor_api.php", "command-status");
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        // Collects the answers to one command in the order they were sent, so "failed" before
        // "completed" would not pass.
        std::vector<std::string> states;
        for (const auto& entry : statuses) {
            Json body = Json::parse(entry["body"].get<std::string>());
            if (body["command_id"] == e.id) states.push_back(body["status"]);
        }
        EXPECT_EQ(states, e.states);
        Json c = command(e.id);
        // The service keeps the last answer, so a failed download must overwrite the earlier
        // "completed".
        EXPECT_EQ(c["state"], e.states.back()) << c.dump();
        if (!e.error.empty()) {
            EXPECT_EQ(c["error"], e.error) << c.dump();
        }
    }
    // The verified file stays in the download folder, but a development build never installs it.
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(updater->download_dir()))
        files.push_back(e.path().filename().string());
    // One file in the folder also shows that the download with the wrong digest left nothing under
    // another name.
    EXPECT_EQ(files, std::vector<std::string>{"NimbrelAgent.exe"});
    // Quitting belongs to an installation, and none of the four commands got that far.
    EXPECT_EQ(quits.load(), 0);

    // Both commands come in the same poll. The unknown one must be answered as failed without
    // keeping the shutdown behind it from running.
    int64_t unknown = svc.queue_command(agent_id, "reboot");
    int64_t shutdown = svc.queue_command(agent_id, "shutdown");
    ticks(agent::POLL_TICKS);
    EXPECT_EQ(command(unknown)["state"], "failed");
    EXPECT_EQ(command(unknown)["error"], "Неизвестная команда: reboot");
    EXPECT_EQ(command(shutdown)["state"], "completed");
    EXPECT_EQ(quits.load(), 1);
}

// Compares the same number of ticks with monitoring off and on. Update checks depend on the clock
// instead, so they must be unaffected by the switch.
TEST_F(AgentRuntime, MonitoringSwitchGatesHeartbeatsAndPollsButNotUpdateChecks) {
    cfg->set("bg_monitor", false);
    ticks(agent::HEARTBEAT_TICKS);
    EXPECT_TRUE(sent("/cli_monitor_api.php").empty());
    EXPECT_EQ(sent("/api_updates.php").size(), 1u);  // the first tick, whatever the switch

    cfg->set("bg_monitor", true);
    ticks(agent::HEARTBEAT_TICKS);
    // One heartbeat period covers two poll periods, hence one heartbeat and two polls. The clock
    // has not moved, so the update count stays at one.
    EXPECT_EQ(sent("/cli_monitor_api.php", "heartbeat").size(), 1u);
    EXPECT_EQ(sent("/cli_monitor_api.php", "poll-commands").size(), 2u);
    EXPECT_EQ(sent("/api_updates.php").size(), 1u);
    // One second past the period is enough for the next tick to check again.
    now += agent::UPDATE_CHECK_SECONDS + 1;
    ticks(1);
    EXPECT_EQ(sent("/api_updates.php").size(), 2u);
}

// Commands and update answers of unexpected shapes are answered, not thrown over.
TEST_F(AgentRuntime, OddlyShapedCommandsAndUpdateAnswersAreHandled) {
    // The fault replaces the poll's answer with four commands whose type is a number, absent, an
    // object and null. Their ids are not known to the service, so the answers are read from the
    // journal.
    ASSERT_GT(svc.set_fault({{"endpoint", "/cli_monitor_api.php?action=poll-commands"},
                             {"body_json",
                              {{"success", true},
                               {"commands", Json::array({Json{{"id", 9001}, {"type", 7}}, Json{{"id", 9002}},
                                                         Json{{"id", 9003}, {"type", Json{{"a", 1}}}},
                                                         Json{{"id", 9004}, {"type", nullptr}}})}}},
                             {"times", 1}}),
              0);
    ticks(agent::POLL_TICKS);
    std::map<int64_t, std::pair<std::string, std::string>> answered;
    for (const auto& entry : sent("/cli_monitor_api.php", "command-status")) {
        Json body = Json::parse(entry["body"].get<std::string>());
        answered[body["command_id"].get<int64_t>()] = {body["status"], body.value("error", std::string())};
    }
    using Answer = std::pair<std::string, std::string>;
    // A type that is not a string is shown as its JSON text, so 7 becomes "7" and the object
    // becomes {"a":1}. An absent or null type gives an empty name. An id that was not answered
    // would read as two empty strings here and fail the comparison.
    EXPECT_EQ(answered[9001], (Answer{"failed", "Неизвестная команда: 7"}));
    EXPECT_EQ(answered[9002], (Answer{"failed", "Неизвестная команда: "}));
    EXPECT_EQ(answered[9003], (Answer{"failed", "Неизвестная команда: {\"a\":1}"}));
    EXPECT_EQ(answered[9004], (Answer{"failed", "Неизвестная команда: "}));

    // In turn: a version that is a number, no "latest" at all, and a string where an object is
    // usual.
    const Json answers[] = {
        {{"success", true}, {"channel", "agent"}, {"needs_update", true}, {"latest", {{"version", 230}}}},
        {{"success", true}, {"channel", "agent"}, {"needs_update", true}},
        {{"success", true}, {"channel", "agent"}, {"needs_update", true}, {"latest", "2.3.0"}},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.dump());
        // Throws away earlier events, so that the answer found below can only come from this
        // round.
        msgs.take(100000);
        ASSERT_GT(svc.set_fault({{"endpoint", "/api_updates.php"}, {"body_json", answer}, {"times", 1}}), 0);
        // Moves past the check period, so that a single tick asks again.
        now += agent::UPDATE_CHECK_SECONDS + 1;
        ticks(1);
        std::optional<Json> posted;
        for (auto& e : msgs.take(100000))
            if (auto* u = std::get_if<core::UpdateCheckEvent>(&e)) posted = u->answer;
        ASSERT_TRUE(posted);
        // Both sides are parsed into the same type, whose comparison does not depend on the order
        // of keys. The odd answer must reach the queue unchanged.
        EXPECT_EQ(nlohmann::json::parse(posted->dump()), nlohmann::json::parse(answer.dump()));
    }
}

// A check that fails (no connection at boot) is tried again ten minutes later; a successful one keeps the
// six-hour period.
TEST_F(AgentRuntime, FailedUpdateCheckIsRetriedSoon) {
    ASSERT_GT(svc.set_fault({{"endpoint", "/api_updates.php"}, {"status", 503}, {"times", 1}}), 0);
    // The retry must work with monitoring off too.
    cfg->set("bg_monitor", false);
    // Each step moves the clock from the previous one, and checks is the total so far. With ten
    // minutes and six hours the ticks fall at 0, 599, 600, 1200, 22200 and 22201 seconds. The
    // retry comes at exactly 600; the next check is counted from that success, so 22200 is still
    // too early and 22201 is not.
    const struct {
        int64_t advance;
        size_t checks;
    } steps[] = {
        {0, 1},  // the first tick checks, and fails
        {agent::UPDATE_RETRY_SECONDS - 1, 1},
        {1, 2},  // ten minutes on: tried again, and succeeds
        {agent::UPDATE_RETRY_SECONDS, 2},
        {agent::UPDATE_CHECK_SECONDS - agent::UPDATE_RETRY_SECONDS, 2},
        {1, 3},  // six hours after the success
    };
    for (const auto& step : steps) {
        now += step.advance;
        ticks(1);
        EXPECT_EQ(sent("/api_updates.php").size(), step.checks) << "after " << step.advance;
    }
}

// Runs the daemon on its real thread, because the point is that signing out ends the loop as well
// as clearing the config.
TEST_F(AgentRuntime, LogoutClearsEveryKeyAndStopsTheDaemon) {
    cfg->update({{"api_key", svc.demo().api_key}, {"autostart", true}});
    ASSERT_TRUE(platform::set_autostart(true, "/opt/nimbrel/nimbrel"));
    // Without this check, finding autostart disabled at the end would prove nothing.
    ASSERT_TRUE(platform::autostart_enabled());
    daemon->start_daemon();
    ASSERT_TRUE(daemon->daemon_started());

    // The loop is told to stop before the credentials are cleared, so that it does not go on
    // working with an account that is being signed out. reset() then clears the started state, and
    // join() waits for the thread.
    daemon->stop();
    EXPECT_TRUE(agent::sign_out(*cfg, *api));
    daemon->reset();
    daemon->join();  // returns only because the loop ended

    // The fallback "?" keeps a key that cannot be found from passing as an empty one.
    for (const char* key : {"agent_token", "agent_id", "api_key", "user_name", "user_email", "jwt", "refresh_token"})
        EXPECT_EQ(cfg->get_string(key, "?"), "") << key;
    EXPECT_EQ(cfg->get("autostart"), false);
    EXPECT_FALSE(platform::autostart_enabled());
    EXPECT_FALSE(daemon->daemon_started());
}

// Goes through three sessions: a valid one, an expired one that cannot be renewed, and none at
// all. Each must leave a different trace in the queue.
TEST_F(AgentRuntime, StartupProfileCheckRefreshesTheUserOrReportsAnExpiredSession) {
    // Emptied first, so that the address found afterwards must have come from the service.
    cfg->update({{"user_name", ""}, {"user_email", ""}});
    agent::_silent_auth_check(*cfg, *api, msgs);
    EXPECT_EQ(cfg->get_string("user_email"), svc.demo().email);
    auto events = msgs.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<core::OverviewRefreshEvent>(events[0]));

    ASSERT_TRUE(svc.expire_tokens(svc.demo().email));
    // An expired token alone could still be renewed with the refresh token, so that has to go as
    // well before the session counts as expired.
    cfg->set("refresh_token", "");
    agent::_silent_auth_check(*cfg, *api, msgs);
    events = msgs.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<core::SessionExpiredEvent>(events[0]));

    cfg->set("jwt", "");
    ASSERT_TRUE(svc.clear_journal());
    agent::_silent_auth_check(*cfg, *api, msgs);
    EXPECT_TRUE(msgs.take().empty());
    // Without a session token the check must not even send a request.
    EXPECT_TRUE(sent("/api/mobile/").empty());
}

namespace {

// The monitoring results the service stored for an agent, oldest first.
std::vector<Json> monitor_results(const test_support::DevService& svc, int64_t agent_id) {
    std::vector<Json> out;
    // Inserting at the front turns the service's newest-first order around: 3, 2, 1 becomes 1, 2,
    // 3. Results of other kinds, such as those from the signed report, are left out.
    for (const auto& r : svc.admin("results", {{"agent_id", agent_id}}))
        if (r["kind"] == "monitor") out.insert(out.begin(), Json::parse(r.dump()));
    return out;
}

// A file that cannot be opened gives an empty string.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Follows one report from its first failure through the outbox to delivery. The daemon is replaced
// by one that sends the outbox after a heartbeat and has no updater, so ticks here bring only
// heartbeats, polls and resends.
TEST_F(AgentRuntime, ReportTheServiceCannotTakeWaitsInTheOutboxAndArrivesOnceLater) {
    daemon = std::make_unique<agent::AgentDaemon>(*cfg, *api, nullptr, msgs, [this] {
        agent::AgentDaemon::Hooks hooks;
        hooks.system_info = [] { return Json{{"hostname", "test-host"}}; };
        hooks.after_heartbeat = [this] { reporter->send_outbox(); };
        return hooks;
    }());
    // A remote measurement's command, already handed out by a poll.
    const int64_t command = svc.queue_command(agent_id, "run_test");
    // Takes the command off the service's queue, since the daemon built above has no hook for
    // running a measurement and must not receive it.
    ASSERT_EQ(api->agent_poll().size(), 1u);
    const Json result{{"dl", 94.256},   {"ul", 41.0},      {"ping", 12.3456},           {"jitter", 1.2},
                      {"server_id", 1}, {"server", "dev"}, {"timestamp", 1'700'000'000}};
    // With "handle" false the service answers 503 without processing the report, so nothing is
    // stored by a failed try. Three uses cover the worker's attempt and the first two resends.
    ASSERT_GT(svc.set_fault({{"endpoint", "/cli_monitor_api.php?action=report-result"},
                             {"status", 503},
                             {"handle", false},
                             {"times", 3}}),
              0);

    reporter->_report_worker(result, Json(command), last.replace(result));
    auto report = last_report(msgs);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->monitoring_saved);
    EXPECT_TRUE(report->monitoring_queued);
    EXPECT_TRUE(report->history_saved);
    EXPECT_EQ(sent("/api.php", "submit-result").size(), 1u);  // the signed fallback still goes out once
    ASSERT_EQ(reporter->outbox()->size(), 1u);
    // Reads the raw file, since that is what stays on disk. An empty config value would be found
    // at position 0 and fail the check, so each of these keys must also hold a value.
    const std::string queued = file_text(reporter->outbox()->path());
    for (const char* key : {"agent_token", "api_key", "jwt", "refresh_token"})
        EXPECT_EQ(queued.find(cfg->get_string(key)), std::string::npos) << key << " reached the outbox";

    // No heartbeat, no sending.
    ASSERT_GT(svc.set_fault({{"endpoint", "/cli_monitor_api.php?action=heartbeat"}, {"status", 500}, {"times", 1}}), 0);
    // The heartbeat is refused, so the hook after it does not run and the count stays at the
    // worker's one attempt.
    ticks(agent::HEARTBEAT_TICKS);
    EXPECT_EQ(sent("/cli_monitor_api.php", "report-result").size(), 1u);

    // Two more 503s, one per heartbeat, then the service takes it.
    for (size_t attempt = 2; attempt <= 4; ++attempt) {
        // Checked before each resend: attempts 2 and 3 still meet the 503, and attempt 4 is the
        // one that gets stored.
        EXPECT_TRUE(monitor_results(svc, agent_id).empty()) << attempt;
        ticks(agent::HEARTBEAT_TICKS);
        EXPECT_EQ(sent("/cli_monitor_api.php", "report-result").size(), attempt);
    }
    EXPECT_EQ(reporter->outbox()->size(), 0u);
    // The file must be emptied too, or the report would be sent again after a restart.
    EXPECT_TRUE(Json::parse(file_text(reporter->outbox()->path()))["entries"].empty());
    auto stored = monitor_results(svc, agent_id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["command_id"], command);
    // The report keeps the time of the measurement, however late it arrives.
    EXPECT_EQ(stored[0]["body"]["timestamp"], 1'700'000'000);
    EXPECT_EQ(stored[0]["body"]["command_id"], command);
    // The payload rounds to two decimals: 12.3456 becomes 12.35.
    EXPECT_EQ(stored[0]["body"]["ping"], 12.35);

    ticks(agent::HEARTBEAT_TICKS);
    EXPECT_EQ(sent("/cli_monitor_api.php", "report-result").size(), 4u);  // nothing left to send
}

// Checks the opposite of queuing: a report the service rejects as such would be rejected again, so
// keeping it would only fill the outbox.
TEST_F(AgentRuntime, ReportsThatWillNotPassAreNotQueued) {
    const Json result{{"dl", 1.0}, {"ul", 2.0}, {"ping", 3.0}, {"jitter", 0.5}, {"timestamp", 1'700'000'000}};
    for (int status : {400, 422}) {
        ASSERT_GT(svc.set_fault({{"endpoint", "/cli_monitor_api.php?action=report-result"},
                                 {"status", status},
                                 {"handle", false},
                                 {"times", 1}}),
                  0);
        reporter->_report_worker(result, std::nullopt, last.replace(result));
        auto report = last_report(msgs);
        ASSERT_TRUE(report);
        EXPECT_FALSE(report->monitoring_saved) << status;
        EXPECT_FALSE(report->monitoring_queued) << status;
        EXPECT_EQ(reporter->outbox()->size(), 0u) << status;
    }
    // Without an agent token nothing was sent, and no re-binding can bring one back here.
    cfg->update({{"agent_token", ""}, {"jwt", ""}, {"api_key", ""}});
    reporter->_report_worker(result, std::nullopt, last.replace(result));
    auto report = last_report(msgs);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->detail, "agent token missing");
    EXPECT_FALSE(report->monitoring_queued);
    EXPECT_EQ(reporter->outbox()->size(), 0u);
}

// Each report is queued with a mark naming its account. That mark decides what happens to it, and
// the agent id stored inside does not.
TEST_F(AgentRuntime, OutboxKeepsTheAccountsReportsAcrossARebinding) {
    // Reports queued under this account before a re-binding that brought a new agent id, or none, are still
    // this device's; only the one of another account is dropped.
    auto payload_for = [&](int64_t ts, const std::string& for_agent) {
        Json payload = reporter->monitoring_payload(Json{{"dl", 5.0}, {"ul", 1.0}, {"ping", 9.0}, {"timestamp", ts}},
                                                    std::nullopt);
        // Overwrites the current id to imitate a report queued under an earlier binding.
        payload["agent_id"] = payload["device_id"] = for_agent;
        return payload;
    };
    const std::string mine = reporter->account_mark();
    ASSERT_EQ(mine, "email:" + svc.demo().email);
    ASSERT_TRUE(reporter->outbox()->append(payload_for(1'700'000'011, "the-agent-id-before"), mine));
    ASSERT_TRUE(reporter->outbox()->append(payload_for(1'700'000'012, ""), mine));
    ASSERT_TRUE(reporter->outbox()->append(payload_for(1'700'000'013, "x"), "email:someone-else@example.org"));
    std::vector<std::string> lines;
    reporter->log = [&lines](const std::string& line) { lines.push_back(line); };

    // The return value counts deliveries, so the dropped third report is not in it.
    EXPECT_EQ(reporter->send_outbox(10), 2u);
    auto stored = monitor_results(svc, agent_id);
    ASSERT_EQ(stored.size(), 2u);
    // The old or empty agent id must be replaced by the current one on sending.
    for (const auto& r : stored)
        EXPECT_EQ(r["body"]["agent_id"], cfg->get_string("agent_id")) << r.dump();
    EXPECT_EQ(stored[0]["body"]["timestamp"], 1'700'000'011);
    EXPECT_EQ(stored[1]["body"]["timestamp"], 1'700'000'012);
    EXPECT_EQ(reporter->outbox()->size(), 0u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "outbox: dropped 1 report measured for another account"),
              lines.end());
}

// These reports are queued without an account mark, so the agent id in the payload decides whose
// they are.
TEST_F(AgentRuntime, OutboxDropsWhatTheServiceRefusesAndWhatAnotherAgentMeasured) {
    auto queue = [&](int64_t ts, const std::string& for_agent) {
        Json payload = reporter->monitoring_payload(Json{{"dl", 5.0}, {"ul", 1.0}, {"ping", 9.0}, {"timestamp", ts}},
                                                    std::nullopt);
        payload["agent_id"] = payload["device_id"] = for_agent;
        // A fatal assertion needs a function returning void, which is why this lambda returns
        // nothing.
        ASSERT_TRUE(reporter->outbox()->append(payload));
    };
    const std::string mine = cfg->get_string("agent_id");
    queue(1'700'000'001, mine);
    queue(1'700'000'002, "another-agent");
    queue(1'700'000'003, mine);
    queue(1'700'000'004, mine);
    ASSERT_GT(svc.set_fault({{"endpoint", "/cli_monitor_api.php?action=report-result"},
                             {"status", 400},
                             {"handle", false},
                             {"times", 1}}),
              0);

    // Works through the first three entries: 001 meets the 400 and is dropped, 002 belongs to
    // another agent and is dropped unsent, and 003 is delivered. The unsent one uses up a place in
    // the limit, so 004 stays queued.
    EXPECT_EQ(reporter->send_outbox(3), 1u);
    auto stored = monitor_results(svc, agent_id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["body"]["timestamp"], 1'700'000'003);
    EXPECT_EQ(sent("/cli_monitor_api.php", "report-result").size(), 2u);  // the other agent's was never sent
    EXPECT_EQ(reporter->outbox()->size(), 1u);
    // No log function is set in this test, and the lines are found in the crash log the reporter
    // was given.
    const std::string log = file_text(crash->path());
    EXPECT_NE(log.find("refused: HTTP 400"), std::string::npos) << log;
    EXPECT_NE(log.find("measured for another account"), std::string::npos) << log;

    // A failure that may pass stops the round and keeps the report.
    ASSERT_GT(svc.set_fault({{"endpoint", "/cli_monitor_api.php?action=report-result"},
                             {"status", 502},
                             {"handle", false},
                             {"times", 1}}),
              0);
    EXPECT_EQ(reporter->send_outbox(), 0u);
    EXPECT_EQ(reporter->outbox()->size(), 1u);
    // The fault was used up by the previous round, so the kept report now goes through.
    EXPECT_EQ(reporter->send_outbox(), 1u);
    EXPECT_EQ(monitor_results(svc, agent_id).size(), 2u);
}

// The report is refused with 401 and the registration that should repair this meets a 503. The
// refusal concerned the credentials, so the report has to be kept.
TEST_F(AgentRuntime, ReportRefusedForItsCredentialsWaitsWhenRebindingFails) {
    // A re-binding that finds no answer says nothing about the report: it waits for a later round.
    const Json result{{"dl", 3.0}, {"ul", 1.0}, {"ping", 8.0}, {"jitter", 0.4}, {"timestamp", 1'700'000'200}};
    cfg->set("api_key", "");
    ASSERT_GT(svc.set_fault({{"endpoint", "/cli_monitor_api.php?action=report-result"},
                             {"status", 401},
                             {"handle", false},
                             {"times", 1}}),
              0);
    ASSERT_GT(
        svc.set_fault({{"endpoint", "/api/mobile/agent/register"}, {"status", 503}, {"handle", false}, {"times", 1}}),
        0);
    reporter->_report_worker(result, std::nullopt, last.replace(result));
    EXPECT_EQ(sent("/api/mobile/agent/register").size(), 1u);
    auto report = last_report(msgs);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->monitoring_saved);
    EXPECT_TRUE(report->monitoring_queued);
    ASSERT_EQ(reporter->outbox()->size(), 1u);
    // Both faults are spent by now, so the next round delivers without further preparation.
    EXPECT_EQ(reporter->send_outbox(), 1u);
    ASSERT_EQ(monitor_results(svc, agent_id).size(), 1u);
}

// Runs one report through each status with a queue that is empty at the start of the case, and
// checks the outcome together with the reason given in the log.
TEST_F(AgentRuntime, OutboxDropsAReportForGoodOnlyWhenTheServiceRefusesItAndSaysWhich) {
    struct Case {
        int status;
        // True when the report must be dropped, false when it must stay for another round.
        bool for_good;
    };
    // Being a 4xx is not enough to lose a report: 404, 407 and 451 are among those kept. Only 400,
    // 413 and 422 are treated here as a verdict on the report itself.
    const Case cases[] = {{404, false}, {408, false}, {425, false}, {407, false}, {423, false},
                          {451, false}, {503, false}, {400, true},  {413, true},  {422, true}};
    std::vector<std::string> lines;
    reporter->log = [&lines](const std::string& line) { lines.push_back(line); };
    int64_t ts = 1'700'000'300;
    size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        lines.clear();
        // Marked with the current account, so the status is the only thing that can cause a drop.
        // The timestamp goes up with each case to keep the reports apart.
        ASSERT_TRUE(reporter->outbox()->append(
            reporter->monitoring_payload(Json{{"dl", 5.0}, {"ul", 1.0}, {"ping", 9.0}, {"timestamp", ++ts}},
                                         std::nullopt),
            reporter->account_mark()));
        ASSERT_GT(svc.set_fault({{"endpoint", "/cli_monitor_api.php?action=report-result"},
                                 {"status", c.status},
                                 {"handle", false},
                                 {"times", 1}}),
                  0);
        // Nothing is delivered in either case; what differs is whether the report is still in the
        // outbox.
        EXPECT_EQ(reporter->send_outbox(), 0u);
        EXPECT_EQ(reporter->outbox()->size(), c.for_good ? 0u : 1u);
        const std::string status = "HTTP " + std::to_string(c.status);
        // Looks for "for good (HTTP 400" or "kept for a later try (HTTP 503", so the log must name
        // both the decision and the status.
        const std::string verdict = c.for_good ? "for good (" + status : "kept for a later try (" + status;
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.find(verdict) != std::string::npos; }),
                  lines.end())
            << ::testing::PrintToString(lines);
        // Sends the kept report now that the fault is spent. This also empties the outbox for the
        // next case.
        if (!c.for_good) {
            EXPECT_EQ(reporter->send_outbox(), 1u);
            EXPECT_EQ(monitor_results(svc, agent_id).size(), ++delivered);
        }
    }
}

// The mark comes from the address when there is one and from the API key otherwise, so the same
// account can have reports under two marks.
TEST_F(AgentRuntime, OutboxKeepsReportsMarkedByTheAccountsKeyAfterASignInByAddress) {
    // Queued while the device knew the account by its API key alone (a headless binding); it has signed in by
    // address since, keeping the key: the report is still this account's.
    const std::string email = cfg->get_string("user_email");
    ASSERT_FALSE(email.empty());
    cfg->set("api_key", svc.demo().api_key);
    // Without an address the mark falls back to the key, which is the situation being imitated.
    cfg->set("user_email", "");
    const std::string by_key = reporter->account_mark();
    ASSERT_EQ(by_key.rfind("key:", 0), 0u) << by_key;
    Json payload = reporter->monitoring_payload(
        Json{{"dl", 5.0}, {"ul", 1.0}, {"ping", 9.0}, {"timestamp", 1'700'000'400}}, std::nullopt);
    // A foreign agent id, so that only the mark can show the report belongs to this account.
    payload["agent_id"] = payload["device_id"] = "the-agent-id-before";
    ASSERT_TRUE(reporter->outbox()->append(payload, by_key));
    cfg->set("user_email", email);
    ASSERT_EQ(reporter->account_mark().rfind("email:", 0), 0u);

    // The current mark starts with "email:", yet the report marked by key must still be recognised
    // through the key in the config.
    EXPECT_EQ(reporter->send_outbox(10), 1u);
    auto stored = monitor_results(svc, agent_id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["body"]["timestamp"], 1'700'000'400);

    // Another key of the same kind is another account's.
    Json other = payload;
    other["timestamp"] = 1'700'000'401;
    ASSERT_TRUE(reporter->outbox()->append(other, "key:0000000000000000"));
    EXPECT_EQ(reporter->send_outbox(10), 0u);
    // Dropped and not merely skipped: the outbox is empty although nothing was delivered.
    EXPECT_EQ(reporter->outbox()->size(), 0u);
    EXPECT_EQ(monitor_results(svc, agent_id).size(), 1u);
}
