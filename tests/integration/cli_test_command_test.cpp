// `nimbrel-cli test` and `nimbrel-cli agent` as a user runs them: a separate process against the dev service.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "support/cli_process.h"
#include "support/devservice_fixture.h"
#include "support/read_file.h"
#include "support/suite_service.h"
#include "unit/core/temp_home.h"

namespace {

using nimbrel::test_support::slurp;

// Runs the measuring command and the agent as child processes and checks their output, their exit
// codes, the files they leave and the results the service recorded. A test that acts in mid-run
// starts the process, polls its captured output for a line, sends a signal and then collects the
// outcome with finish(). The agent tests bind first, because the agent works from a stored
// binding, and use service faults to hold back or refuse reports. Processes of one test share a
// home, so a restarted agent meets the settings and waiting reports of the one before.
class CliTestCommand : public nimbrel::test_support::SuiteService {
  protected:
    using Process = nimbrel::test_support::RunningProgram;
    using Outcome = nimbrel::test_support::CliRun;

    // Returns while the program is still running. Its output goes to files, which lets a test read
    // p.out and p.err with slurp() before the process ends.
    Process start(const std::vector<std::string>& args) {
        return nimbrel::test_support::start_program(NBL_CLI_PATH, args, home_.root());
    }

    // Waits at most `limit` for the process; a process still running then is killed and reported as -1.
    Outcome finish(const Process& p, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // Signal 0 makes this a plain wait. A test that wants the process interrupted sends the
        // signal itself first, then calls this to collect the exit code and output.
        return nimbrel::test_support::stop_program(p, 0, limit);
    }

    // Binds by key with no faults set, with short phases over few connections so a remote measurement takes
    // seconds; the settings as then stored, or nothing (and a failure) when that did not work.
    std::optional<nlohmann::ordered_json> bind_for_short_runs() {
        // Comes before the bind, because a fault still set from another test could refuse the
        // registration. Failures are added by hand, as the ASSERT macros cannot be used in a
        // function that returns a value; callers have to check the optional before using it.
        if (!service_->clear_faults()) {
            ADD_FAILURE() << "the service's faults were not cleared";
            return std::nullopt;
        }
        Outcome bound = finish(start({"bind", "--key", service_->demo().api_key}));
        if (bound.exit_code != 0) {
            ADD_FAILURE() << "bind exited with " << bound.exit_code << ": " << bound.err;
            return std::nullopt;
        }
        const auto config_path = home_.data_dir() / "config.json";
        auto cfg = nlohmann::ordered_json::parse(slurp(config_path));
        cfg["test_seconds"] = 4;
        cfg["threads"] = 4;
        // The whole object is written back, so the token and ids from the bind stay. The temporary
        // stream is closed at the end of this statement, before a test can start the agent that
        // reads the file.
        std::ofstream(config_path) << cfg.dump();
        return cfg;
    }

    nimbrel::testing::TempHome home_;
};

TEST_F(CliTestCommand, JsonPrintsTheResultRecordAsOneObject) {
    // The second case also covers the `--name=value` spelling of the options, next to the one with
    // a space.
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"server list from the service", {"test", "--seconds", "4", "--threads", "2", "--json"}},
        {"explicit server", {"test", "--server", service_->measure_url(0), "--seconds=4", "--threads=2", "--json"}},
        {"IPv4 forced", {"test", "--ipv4", "--seconds", "4", "--threads", "2", "--json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = finish(start(c.args));
        ASSERT_EQ(o.exit_code, 0) << o.err;
        // Has to come before the line check: for empty output find() gives npos and size() - 1
        // wraps to the same value, so the two would compare equal.
        ASSERT_FALSE(o.out.empty());
        // The first line break is also the last character, which is true only of a single line
        // that is properly ended.
        EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line";
        // ordered_json keeps the keys as they were printed, so the comparison below checks their
        // order as well as their names.
        auto record = nlohmann::ordered_json::parse(o.out);
        std::vector<std::string> keys;
        for (auto it = record.begin(); it != record.end(); ++it)
            keys.push_back(it.key());
        // The result record as it is reported, then the figures under load that travel beside it.
        EXPECT_EQ(keys, (std::vector<std::string>{"dl", "ul", "ping", "jitter", "server_id", "server", "server_url",
                                                  "timestamp", "version", "latency_down", "latency_up", "retrans_up",
                                                  "ul_counted", "connections_down", "connections_up", "ip_family",
                                                  "server_address", "bytes_down", "bytes_up"}));
        // The service's measurement server listens on 127.0.0.1.
        EXPECT_EQ(record["ip_family"], "ipv4");
        EXPECT_EQ(record["server_address"], "127.0.0.1");
        for (const char* phase : {"latency_down", "latency_up"}) {
            SCOPED_TRACE(phase);
            const auto& load = record[phase];
            std::vector<std::string> load_keys;
            for (auto it = load.begin(); it != load.end(); ++it)
                load_keys.push_back(it.key());
            EXPECT_EQ(load_keys, (std::vector<std::string>{"median_ms", "p90_ms", "probes", "timeouts", "rpm"}));
            // An ASSERT, since the latency figures read below mean nothing unless at least one
            // probe was sent.
            ASSERT_GT(load["probes"].get<int>(), 0);
            double median = load["median_ms"].get<double>();
            EXPECT_GT(median, 0.0);
            // The 90th percentile of a set of values cannot lie below its median.
            EXPECT_GE(load["p90_ms"].get<double>(), median);
            EXPECT_TRUE(load["rpm"].is_number_integer());
        }
        EXPECT_GE(record["retrans_up"].get<double>(), 0.0);
        EXPECT_EQ(record["ul_counted"], "acknowledged") << "this system reports acknowledged bytes";
        for (const char* phase : {"connections_down", "connections_up"}) {
            SCOPED_TRACE(phase);
            const auto& use = record[phase];
            EXPECT_GE(use["opened"].get<uint64_t>(), 1u);
            // The dev service keeps connections open, so the workers' later requests travel on kept ones.
            EXPECT_GT(use["reused"].get<uint64_t>(), 0u);
            // A reused connection is counted per request that travelled on it, so the figure
            // cannot exceed the number of requests.
            EXPECT_LE(use["reused"].get<uint64_t>(), use["requests"].get<uint64_t>());
        }
        EXPECT_GT(record["dl"].get<double>(), 0.0);
        EXPECT_GT(record["ul"].get<double>(), 0.0);
        // Holds for the cases without --server too: the server picked from the service's list has
        // to be the same one.
        EXPECT_EQ(record["server_url"], service_->measure_url(0));
        // Progress and closing messages go to standard error, which keeps standard output clear
        // for the JSON object.
        EXPECT_NE(o.err.find("Замер завершён"), std::string::npos);
    }
}

TEST_F(CliTestCommand, TextShowsTheLatencyUnderLoadAndProbesCanBeSwitchedOff) {
    // With probes the figures vary, so only the start of the line is fixed. Without them the whole
    // line is known, down to its line break, with a dash for each direction.
    struct Case {
        bool probes;
        std::string line_start;
    } cases[] = {{true, "Задержка под нагрузкой: ↓ "}, {false, "Задержка под нагрузкой: ↓ — · ↑ —\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probes ? "probes" : "no probes");
        std::vector<std::string> args{"test", "--server", service_->measure_url(0), "--seconds", "4", "--threads", "2"};
        if (!c.probes) args.push_back("--no-load-probes");
        Outcome o = finish(start(args));
        ASSERT_EQ(o.exit_code, 0) << o.err;
        EXPECT_NE(o.out.find("\nПротокол: IPv4 · 127.0.0.1\n"), std::string::npos) << o.out;
        size_t at = o.out.find(c.line_start);
        ASSERT_NE(at, std::string::npos) << o.out;
        // The next line break after the match is the final character of the output, so nothing
        // follows the latency line.
        EXPECT_EQ(o.out.find('\n', at), o.out.size() - 1) << "the last line";
        if (c.probes) {
            // The search starts at the latency line, so a dash printed earlier in the text does
            // not matter.
            EXPECT_EQ(o.out.find("—", at), std::string::npos) << "both phases have a figure: " << o.out;
        }
    }
}

TEST_F(CliTestCommand, CtrlCCancelsCleanly) {
    // Ten seconds a phase leave the download well under way when the signal comes.
    Process p = start({"test", "--server", service_->measure_url(0), "--seconds", "10", "--json"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for the download to be announced on standard error, and the half second after it lets
    // the transfer get going. If the text does not come within 30 s the test goes on, and the
    // checks below show what was printed instead.
    while (slurp(p.err).find("Скачивание") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(kill(p.pid, SIGINT), 0);
    Outcome o = finish(p, std::chrono::seconds(15));
    // 128 + 2, the shell convention for a program ended by SIGINT. No part of a JSON record may
    // have been printed by then.
    EXPECT_EQ(o.exit_code, 130) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
    std::string tail = "Замер отменён\n";
    // Guards the subtraction below: with output shorter than the tail the start position would
    // wrap round and substr would throw.
    ASSERT_GE(o.err.size(), tail.size()) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail) << o.err;
}

TEST_F(CliTestCommand, BadArgumentsAreRefusedBeforeAnythingRuns) {
    // Covers text, negative, zero, fractional and empty values, an unknown option, a stray
    // argument, and the two address families together in both orders, once for each command that
    // takes them.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"test", "--seconds", "x"},
                                                                               {"test", "--seconds", "-4"},
                                                                               {"test", "--threads", "0"},
                                                                               {"test", "--threads", "2.5"},
                                                                               {"test", "--server", ""},
                                                                               {"test", "--bogus"},
                                                                               {"test", "--ipv4", "--ipv6"},
                                                                               {"servers", "--ipv6", "--ipv4"},
                                                                               {"test", "extra"}}) {
        Outcome o = finish(start(args));
        EXPECT_EQ(o.exit_code, 2) << args.back() << ": " << o.err;
        EXPECT_TRUE(o.out.empty());
    }
}

TEST_F(CliTestCommand, ForcedFamilyTheServerLacksFailsWithTheReason) {
    // The service's measurement server has an IPv4 address only.
    Outcome o = finish(start({"test", "--server", service_->measure_url(0), "--ipv6", "--seconds", "4", "--json"}));
    // 1 and not 2: the arguments are valid, and it is the server that cannot meet them.
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
    EXPECT_NE(o.err.find("У сервера нет адреса IPv6\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Скачивание"), std::string::npos) << "no phase ran: " << o.err;

    // The same IPv4-only server seen through the list: kept with --ipv4, left out with --ipv6,
    // which leaves the list empty and makes the command fail.
    struct Case {
        const char* flag;
        int exit_code;
        bool listed;
        const char* err;
    } cases[] = {{"--ipv4", 0, true, ""}, {"--ipv6", 1, false, "нет серверов с адресом IPv6"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        Outcome list = finish(start({"servers", c.flag}));
        EXPECT_EQ(list.exit_code, c.exit_code) << list.err;
        EXPECT_EQ(list.out.find(service_->measure_url(0)) != std::string::npos, c.listed) << list.out;
        // An empty expected text is found at position 0 of any string, so the --ipv4 row makes no
        // demand on standard error.
        EXPECT_NE(list.err.find(c.err), std::string::npos) << list.err;
        if (!c.listed) {
            EXPECT_NE(list.err.find("пропущен"), std::string::npos) << list.err;
        }
    }
}

TEST_F(CliTestCommand, AgentLogsAReportItQueuedAndSendsItLater) {
    const auto cfg = bind_for_short_runs();
    ASSERT_TRUE(cfg);
    const int64_t agent_id = std::stoll((*cfg)["agent_id"].get<std::string>());
    // A single refusal: the first attempt to report gets a 503 and the report has to wait, and the
    // next attempt is answered normally.
    ASSERT_GT(service_->set_fault({{"endpoint", "/cli_monitor_api.php?action=report-result"},
                                   {"status", 503},
                                   {"handle", false},
                                   {"times", 1}}),
              0);
    // Queued before the agent starts. The id is kept to tie the result the service ends up with to
    // this very command.
    const int64_t command = service_->queue_command(agent_id, "run_test");
    ASSERT_GT(command, 0);

    Process p = start({"agent", "--tick-ms", "10"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    // Ends on the delivery, the last event of interest, so by then the log should hold the
    // queueing and the refusal too.
    while (slurp(p.out).find("outbox: sent") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(p.pid, SIGTERM), 0);
    Outcome o = finish(p, std::chrono::seconds(30));
    EXPECT_EQ(o.exit_code, 0) << o.err;

    const size_t queued = o.out.find("outbox: queued the report measured at ");
    const size_t reported = o.out.find("report: monitoring queued, history not saved (HTTP 503)");
    const size_t sent = o.out.find("outbox: sent the report measured at ");
    ASSERT_NE(queued, std::string::npos) << o.out;
    ASSERT_NE(reported, std::string::npos) << o.out;
    ASSERT_NE(sent, std::string::npos) << o.out;
    // Positions in the log stand for time, so the report was stored as waiting before it was sent.
    EXPECT_LT(queued, sent);
    EXPECT_NE(o.out.find("(HTTP 503), 1 waiting"), std::string::npos) << o.out;
    // Searched from the `sent` line on, so an earlier mention of an empty outbox cannot satisfy
    // it. The count goes from 1 waiting after the refusal to 0 after the delivery.
    EXPECT_NE(o.out.find(", 0 waiting", sent), std::string::npos) << o.out;

    int monitor = 0;
    for (const auto& r : service_->admin("results", {{"agent_id", agent_id}})) {
        if (r["kind"] != "monitor") continue;
        ++monitor;
        EXPECT_EQ(r["command_id"], command);
    }
    // Exactly one result: the refused attempt left nothing at the service and the second was not
    // repeated. Results of other kinds are passed over above.
    EXPECT_EQ(monitor, 1);
}

// Nested to the depth a service answer may have. Saved whole inside the program's own files, one would sit deeper
// than they are read back to.
nlohmann::json nested(int levels) {
    // Each round wraps the value in a one-element array: nested(0) is 1 and nested(2) is [[1]].
    // Moving v hands the inner levels on instead of copying them in each round.
    nlohmann::json v = 1;
    for (int i = 0; i < levels; ++i)
        v = nlohmann::json::array({std::move(v)});
    return v;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character after a hit, so overlapping matches count too. The log phrases
    // searched for here do not overlap themselves.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(CliTestCommand, DeeplyNestedAnswersCostNeitherTheBindingNorTheQueuedReports) {
    const auto cfg = bind_for_short_runs();
    ASSERT_TRUE(cfg);
    const auto data = home_.data_dir();
    // Kept from before the agent runs, to show at the end that the device and its binding are
    // still the same ones.
    const std::string device_id = (*cfg)["device_id"], agent_id_text = (*cfg)["agent_id"];
    const int64_t agent_id = std::stoll(agent_id_text);

    // An update answer as deep as an answer may be, both in a field the program reads and in one it does not.
    const nlohmann::json update{{"success", true},
                                {"channel", "agent"},
                                {"needs_update", true},
                                {"latest", {{"version", "9.9.9"}, {"notes", nested(126)}}},
                                {"extra", nested(127)}};
    // Both deep values reach level 128. The outer object and `latest` are two levels, and with 126
    // arrays in `notes` that makes 128; `extra` sits directly in the outer object, so 1 + 127
    // gives the same.
    ASSERT_GT(service_->set_fault({{"endpoint", "/api_updates.php"}, {"body_json", update}, {"times", 1}}), 0);
    // Reports wait in the outbox while the service cannot take them.
    ASSERT_GT(service_->set_fault({{"endpoint", "/cli_monitor_api.php?action=report-result"},
                                   {"status", 503},
                                   {"handle", false},
                                   {"times", 100000}}),
              0);
    // The refusals set just above far outnumber the attempts this run can make, so the report
    // stays in the outbox until the faults are cleared for the second start.
    const int64_t command = service_->queue_command(agent_id, "run_test");
    ASSERT_GT(command, 0);

    Process p = start({"agent", "--tick-ms", "10"});
    const auto wait_for = [&](const std::function<bool(const std::string&)>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(slurp(p.out)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Reads the output once more after the loop, so a line that arrived during the last sleep
        // still counts even though the time is up.
        return done(slurp(p.out));
    };
    const std::string queued = "outbox: queued the report measured at ";
    const std::string refused = "command refused: its id is not a plain value";
    // EXPECT and not ASSERT, so that a missing line does not end the test here with the agent
    // still running.
    EXPECT_TRUE(wait_for([&](const std::string& out) { return out.find(queued) != std::string::npos; },
                         std::chrono::seconds(120)));
    // A command whose id is nested as deep as an answer allows: its report would carry the id into the outbox.
    ASSERT_GT(
        service_->set_fault(
            {{"endpoint", "/cli_monitor_api.php?action=poll-commands"},
             {"body_json",
              {{"success", true}, {"commands", nlohmann::json::array({{{"id", nested(125)}, {"type", "run_test"}}})}}},
             {"times", 1}}),
        0);
    // The outer object, the command list and the command are three levels, and 125 more in the id
    // make 128. The wait also ends when a second report is queued, which is the wrong outcome: the
    // check for the refusal further down then fails without the full 120 s being spent.
    EXPECT_TRUE(wait_for(
        [&](const std::string& out) { return out.find(refused) != std::string::npos || count_of(out, queued) >= 2; },
        std::chrono::seconds(120)));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // a few more outbox rounds read the file back
    ASSERT_EQ(kill(p.pid, SIGTERM), 0);
    Outcome first = finish(p, std::chrono::seconds(30));
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.out.find(refused), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("update: 9.9.9 available"), std::string::npos) << first.out;
    auto cached = nlohmann::ordered_json::parse(slurp(data / "config.json"))["update_cache"];
    // The notes are kept as text, so their depth does not enter the file. As arrays they would lie
    // under the settings object, update_cache and latest, reaching 3 + 126 = 129 levels, one more
    // than the answer itself had.
    EXPECT_TRUE(cached["latest"]["notes"].is_string()) << cached.dump();

    // The next start finds its binding, heartbeats and sends what waited.
    ASSERT_TRUE(service_->clear_faults());
    // The first process has been collected by now, so p can be used again. This agent has nothing
    // but the files in the data folder to go on.
    p = start({"agent", "--tick-ms", "10"});
    EXPECT_TRUE(wait_for(
        [](const std::string& out) { return out.find("outbox: sent the report measured at ") != std::string::npos; },
        std::chrono::seconds(60)));
    ASSERT_EQ(kill(p.pid, SIGTERM), 0);
    Outcome second = finish(p, std::chrono::seconds(30));
    EXPECT_EQ(second.exit_code, 0) << second.err;
    // A heartbeat the service accepts shows that the stored binding was read back and still works.
    EXPECT_NE(second.out.find("heartbeat: ok"), std::string::npos) << second.out;

    auto kept = nlohmann::ordered_json::parse(slurp(data / "config.json"));
    EXPECT_EQ(kept["device_id"], device_id);
    EXPECT_EQ(kept["agent_id"], agent_id_text);
    EXPECT_FALSE(kept["agent_token"].get<std::string>().empty());
    EXPECT_FALSE(kept["api_key"].get<std::string>().empty());
    // Looks at the whole folder, so the outbox file is covered along with config.json.
    for (const auto& entry : std::filesystem::directory_iterator(data))
        EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
    int delivered = 0;
    for (const auto& r : service_->admin("results", {{"agent_id", agent_id}}))
        if (r["kind"] == "monitor" && r["command_id"] == command) ++delivered;
    // One result for the real command, in spite of the repeated refusals during the first run and
    // the restart in between.
    EXPECT_EQ(delivered, 1);
}

TEST_F(CliTestCommand, AReportOfAnAgentKilledWhileSendingItArrivesOnceAfterTheRestart) {
    const auto cfg = bind_for_short_runs();
    ASSERT_TRUE(cfg);
    const int64_t agent_id = std::stoll((*cfg)["agent_id"].get<std::string>());
    // The service does not answer the report while the agent is killed.
    ASSERT_GT(service_->set_fault({{"endpoint", "/cli_monitor_api.php?action=report-result"},
                                   {"delay_ms", 15000},
                                   {"status", 503},
                                   {"handle", false},
                                   {"times", 1}}),
              0);
    const int64_t command = service_->queue_command(agent_id, "run_test");
    ASSERT_GT(command, 0);

    Process p = start({"agent", "--tick-ms", "10"});
    // The report is made after the measurement, so this line announces that sending is about to
    // begin. The half second that follows lets the request go out, and the service holds its
    // answer for 15 s, so the kill falls while the agent is waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (slurp(p.out).find("remote test: ended") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // SIGKILL leaves the agent no chance to tidy up, so what the next start finds is what was on
    // disk at this moment.
    ASSERT_EQ(kill(p.pid, SIGKILL), 0);
    // Called to collect the process. Its outcome is not looked at, as the exit was forced.
    finish(p, std::chrono::seconds(10));
    // Proves that the kill hit the intended moment: the report is on disk and marked as being
    // sent. Without this the rest could pass on a report that had not yet been tried, or had
    // already been settled.
    ASSERT_NE(slurp(home_.data_dir() / "outbox.json").find("claimed_by"), std::string::npos)
        << "killed before its sending ended";

    // The new process has to take over a report still marked by one that no longer exists. The
    // fault was set for one request, which the killed agent used up, so this attempt is answered
    // normally.
    p = start({"agent", "--tick-ms", "10"});
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (slurp(p.out).find("outbox: sent the report measured at ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // more heartbeats: nothing is sent twice
    ASSERT_EQ(kill(p.pid, SIGTERM), 0);
    Outcome restarted = finish(p, std::chrono::seconds(30));
    EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
    EXPECT_NE(restarted.out.find("outbox: sent the report measured at "), std::string::npos) << restarted.out;
    int delivered = 0;
    for (const auto& r : service_->admin("results", {{"agent_id", agent_id}}))
        if (r["kind"] == "monitor" && r["command_id"] == command) ++delivered;
    // Neither lost nor doubled: the attempt cut off by the kill left no result, and the restarted
    // agent delivered the report a single time.
    EXPECT_EQ(delivered, 1);
}

}  // namespace
