// The history `nimbrel-cli test` keeps, as `nimbrel-cli history` shows it, and `nimbrel-cli settings`: separate
// processes against the dev service.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "support/cli_process.h"
#include "support/devservice_fixture.h"
#include "support/suite_service.h"
#include "unit/core/temp_home.h"

namespace {

using Json = nlohmann::ordered_json;

// Runs measurements with the command-line program and checks the record each leaves in the SQLite
// history, mostly through the program's own history command as JSON and CSV. Processes started by
// one test share a temporary home, so each finds the records and settings of those before it, and
// the row counts rely on that home starting empty. The settings command, a remote measurement made
// by the agent, and the state of the database after kills at random moments are covered as well.
class CliHistory : public nimbrel::test_support::SuiteService {
  protected:
    nimbrel::test_support::CliRun run(const std::vector<std::string>& args) {
        auto p = nimbrel::test_support::start_program(NBL_CLI_PATH, args, home_.root());
        // Signal 0 means a plain wait for the program's own exit. The 90 s are a ceiling for a
        // hung process, far above the length of the 4-second measurements used here.
        return nimbrel::test_support::stop_program(p, 0, std::chrono::seconds(90));
    }
    std::filesystem::path db_path() const { return home_.data_dir() / "history.sqlite"; }
    // Text that is not JSON gives a discarded value instead of an exception, so the callers'
    // is_array() checks can report it as an ordinary test failure.
    Json history_json() {
        auto o = run({"history", "--json"});
        EXPECT_EQ(o.exit_code, 0) << o.err;
        return Json::parse(o.out, nullptr, false);
    }
    // Naming the server keeps the run independent of the choice from the list. `json` changes the
    // output format alone, so both forms make the same measurement.
    std::vector<std::string> measure(bool json) {
        std::vector<std::string> args{"test", "--server", service_->measure_url(0), "--seconds", "4", "--threads", "2"};
        if (json) args.push_back("--json");
        return args;
    }

    nimbrel::testing::TempHome home_;
};

// Splits RFC 4180 text into rows of fields.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    // Starts with one row holding one empty field, and each new row gets one too, so
    // rows.back().back() is valid at every character.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // A doubled quote inside a quoted field stands for one quote, so the pair is tested
            // before the closing quote: "a""b" becomes a"b. The second quote is skipped, or it
            // would end the field on the next pass.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                rows.back().back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                // Commas and line breaks between quotes are data and do not split anything.
                rows.back().back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            // The new field exists even when nothing follows, so `a,` gives two fields, the second
            // one empty.
            rows.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // Only CR LF ends a row. A lone LF falls through to the field's text, so output with
            // bare line feeds would come out as one long row and fail the row count.
            ++i;
            rows.emplace_back(1);
        } else {
            rows.back().back() += c;
        }
    }
    // The closing CR LF has already opened another row. `a,b\r\n` is first read as {a,b} and {""},
    // and the second is dropped here. Empty text gives no rows for the same reason.
    if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
    return rows;
}

TEST_F(CliHistory, EveryMeasurementIsARecordWithTheFiguresItPrinted) {
    auto first = run(measure(true));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const Json printed = Json::parse(first.out);
    auto second = run(measure(false));
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.out.find("\nТрафик:    "), std::string::npos) << second.out;
    // Nothing listens on the discard port of loopback.
    auto failed = run({"test", "--server", "https://127.0.0.1:9", "--seconds", "4"});
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    // The measurement failed, yet standard error must not mention the journal: a failed run is
    // recorded like a good one, and a complaint about the journal would mean it was not.
    EXPECT_EQ(failed.err.find("журнал"), std::string::npos) << failed.err;

    Json rows = history_json();
    ASSERT_TRUE(rows.is_array());
    // Two good runs and the failed one. The checks below also fix the order, oldest first: rows[0]
    // is compared with the figures the first run printed.
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    const Json& r = rows[0];
    EXPECT_EQ(r["source"], "cli");
    EXPECT_EQ(r["outcome"], "ok");
    EXPECT_EQ(r["time"], printed["timestamp"]);
    EXPECT_EQ(r["download_mbps"], printed["dl"]);
    EXPECT_EQ(r["upload_mbps"], printed["ul"]);
    EXPECT_EQ(r["ping_ms"], printed["ping"]);
    EXPECT_EQ(r["jitter_ms"], printed["jitter"]);
    EXPECT_EQ(r["server_url"], printed["server_url"]);
    EXPECT_EQ(r["server_address"], printed["server_address"]);
    EXPECT_EQ(r["ip_family"], "ipv4");
    EXPECT_EQ(r["latency_down_ms"], printed["latency_down"]["median_ms"]);
    EXPECT_EQ(r["rpm_up"], printed["latency_up"]["rpm"]);
    EXPECT_EQ(r["bytes_down"], printed["bytes_down"]);
    EXPECT_GT(r["bytes_down"].get<long long>(), 0);
    EXPECT_GT(r["bytes_up"].get<long long>(), 0);
    EXPECT_TRUE(r["monitoring_accepted"].is_null()) << "the command line reports to no one";
    EXPECT_EQ(rows[1]["outcome"], "ok");
    // Not strictly less, since two records may carry the same time value.
    EXPECT_LE(rows[0]["time"].get<long long>(), rows[1]["time"].get<long long>());
    EXPECT_EQ(rows[2]["outcome"], "failed");
    EXPECT_EQ(rows[2]["server_url"], "https://127.0.0.1:9");
    EXPECT_EQ(rows[2]["reason"], "Сервер не отвечает");
    // Null and not 0, so a speed that was not measured cannot be taken for a measured zero.
    EXPECT_TRUE(rows[2]["download_mbps"].is_null());

    auto csv = run({"history", "--csv"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    auto table = parse_csv(csv.out);
    // The header line plus the three records, so record k of the JSON is row k + 1 here.
    ASSERT_EQ(table.size(), 4u) << csv.out;
    const auto& header = table[0];
    // Finds a column by its header name, so the checks do not depend on the column order.
    auto column = [&](const std::string& name) {
        auto it = std::find(header.begin(), header.end(), name);
        EXPECT_NE(it, header.end()) << name;
        return size_t(it - header.begin());
    };
    // A comma or quote written without escaping would split a field and make its row longer than
    // the header.
    for (const auto& row : table)
        EXPECT_EQ(row.size(), header.size());
    // dump() gives the number exactly as JSON writes it, so the two formats have to agree digit
    // for digit.
    EXPECT_EQ(table[1][column("download_mbps")], r["download_mbps"].dump());
    EXPECT_EQ(table[1][column("ping_ms")], r["ping_ms"].dump());
    EXPECT_EQ(table[1][column("bytes_up")], r["bytes_up"].dump());
    // The record holds its moment in two forms: `time` is the number compared with the printed
    // timestamp above, `timestamp` is the text the CSV repeats.
    EXPECT_EQ(table[1][column("timestamp")], r["timestamp"]);
    EXPECT_EQ(table[3][column("outcome")], "failed");
    EXPECT_EQ(table[3][column("reason")], "Сервер не отвечает");

    auto limited = run({"history", "--limit", "1", "--json"});
    ASSERT_EQ(limited.exit_code, 0) << limited.err;
    EXPECT_EQ(Json::parse(limited.out).size(), 1u);
    auto text = run({"history"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("Сервер не отвечает"), std::string::npos) << text.out;
}

TEST_F(CliHistory, AHistoryThatCannotBeWrittenNeverCostsTheMeasurement) {
    // A folder where the journal should be: the database opens, but nothing can be written to it.
    std::filesystem::create_directories(db_path().string() + "-wal/blocked");
    auto o = run(measure(true));
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(Json::parse(o.out).contains("dl"));
    const std::string note = "замер не сохранён в журнале";
    // The second search starts one character after the first hit, so it finds only a repeated
    // note. With no hit at all, at + 1 wraps to 0 and that search finds nothing either, leaving
    // the first check to fail.
    size_t at = o.err.find(note);
    EXPECT_NE(at, std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(note, at + 1), std::string::npos) << "said once: " << o.err;
}

TEST_F(CliHistory, BadArgumentsAreRefused) {
    // 2027-02-30 has the right shape but is no real day, while 05.01.2027 is a real day in the
    // wrong shape. Each case must end with 2 and leave standard output empty, so a script reading
    // it gets no half answer.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"history", "--since", "2027-02-30"},
                                                                               {"history", "--since", "05.01.2027"},
                                                                               {"history", "--limit", "0"},
                                                                               {"history", "--limit", "ten"},
                                                                               {"history", "--json", "--csv"},
                                                                               {"history", "extra"},
                                                                               {"settings", "a", "b", "c"}}) {
        auto o = run(args);
        EXPECT_EQ(o.exit_code, 2) << args.back() << ": " << o.err;
        EXPECT_TRUE(o.out.empty()) << o.out;
    }
}

TEST_F(CliHistory, SettingsSetReadAndRefuse) {
    // The order counts, as the cases share one configuration file: the default 10 is read, 15 is
    // stored, then 15 is read back by another process. 1e1 equals 10 but is refused as a way to
    // write it. Keys holding secrets or identity are refused for reading as well as for writing.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;  // exact standard output
    } cases[] = {
        {{"settings", "test_seconds"}, 0, "10\n"},
        {{"settings", "test_seconds", "15"}, 0, ""},
        {{"settings", "test_seconds"}, 0, "15\n"},
        {{"settings", "test_seconds", "3"}, 2, ""},
        {{"settings", "test_seconds", "31"}, 2, ""},
        {{"settings", "test_seconds", "1e1"}, 2, ""},
        {{"settings", "threads", "64"}, 0, ""},
        {{"settings", "threads", "97"}, 2, ""},
        {{"settings", "ip_family", "ipv6"}, 0, ""},
        {{"settings", "ip_family", "IPv6"}, 2, ""},
        {{"settings", "theme", "Тёмная"}, 0, ""},
        {{"settings", "theme", "dark"}, 2, ""},
        {{"settings", "server_mode", "manual"}, 0, ""},
        {{"settings", "bg_monitor", "false"}, 0, ""},
        {{"settings", "bg_monitor", "no"}, 2, ""},
        {{"settings", "history_days", "30"}, 0, ""},
        {{"settings", "history_days"}, 0, "30\n"},
        {{"settings", "api_key", "sk-secret-value"}, 2, ""},
        {{"settings", "jwt"}, 2, ""},
        {{"settings", "agent_token"}, 2, ""},
        {{"settings", "device_id"}, 2, ""},
        {{"settings", "theme_locked", "false"}, 2, ""},
        {{"settings", "no_such_key"}, 2, ""},
    };
    for (const auto& c : cases) {
        auto o = run(c.args);
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        EXPECT_EQ(o.exit_code, c.exit_code) << shown << o.err;
        EXPECT_EQ(o.out, c.out) << shown;
        EXPECT_EQ(o.err.find("sk-secret-value"), std::string::npos) << o.err;
    }
    // Also shows that refused values changed nothing: test_seconds is still 15 after 3, 31 and
    // 1e1, threads still 64 after 97, and ip_family still ipv6 after IPv6.
    auto list = run({"settings"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    for (const char* line : {"test_seconds = 15\n", "threads = 64\n", "ip_family = ipv6\n", "theme = Тёмная\n",
                             "server_mode = manual\n", "bg_monitor = false\n", "history_days = 30\n"})
        EXPECT_NE(list.out.find(line), std::string::npos) << line << list.out;
    for (const char* key : {"jwt", "refresh_token", "api_key", "agent_token", "agent_id", "device_id", "user_email"})
        EXPECT_EQ(list.out.find(std::string(key) + " ="), std::string::npos) << key;
    // The configuration file holds what was set, with the theme chosen by hand kept at the next window start.
    std::stringstream file;
    file << std::ifstream(home_.data_dir() / "config.json").rdbuf();
    const Json stored = Json::parse(file.str());
    EXPECT_EQ(stored["test_seconds"], 15);
    // Setting the theme turned this on, although the command refuses theme_locked when a user
    // names it directly.
    EXPECT_EQ(stored["theme_locked"], true);
}

TEST_F(CliHistory, ARemoteMeasurementIsARecordMarkedWithWhatItsReportGot) {
    auto bound = run({"bind", "--key", service_->demo().api_key});
    ASSERT_EQ(bound.exit_code, 0) << bound.err;
    const auto config_path = home_.data_dir() / "config.json";
    std::stringstream text;
    text << std::ifstream(config_path).rdbuf();
    auto cfg = Json::parse(text.str());
    // The file is changed between two processes, when no program has it open. It is parsed and
    // written back whole, so the binding just stored survives the edit.
    cfg["test_seconds"] = 4;
    cfg["threads"] = 4;
    std::ofstream(config_path) << cfg.dump();
    // Queued before the agent starts, so the command is already waiting when it first asks. The
    // agent id is stored as text and the service call takes a number.
    ASSERT_GT(service_->queue_command(std::stoll(cfg["agent_id"].get<std::string>()), "run_test"), 0);

    auto p = nimbrel::test_support::start_program(NBL_CLI_PATH, {"agent", "--tick-ms", "10"}, home_.root());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits for the start of the line, whatever the outcome. A report that was queued instead of
    // saved also ends the wait, and the check for `saved` then fails at once instead of after 120
    // s.
    while (nimbrel::test_support::slurp(p.out).find("report: monitoring") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto o = nimbrel::test_support::stop_program(p, SIGTERM, std::chrono::seconds(30));
    ASSERT_NE(o.out.find("report: monitoring saved"), std::string::npos) << o.out << o.err;

    Json rows = history_json();
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["source"], "remote");
    EXPECT_EQ(rows[0]["outcome"], "ok");
    EXPECT_GT(rows[0]["download_mbps"].get<double>(), 0.0);
    EXPECT_GT(rows[0]["bytes_down"].get<long long>(), 0);
    // True stands for a report the service took, and null below for one that was not made. The
    // records of `nimbrel-cli test` have null here.
    EXPECT_EQ(rows[0]["monitoring_accepted"], true);
    EXPECT_TRUE(rows[0]["history_accepted"].is_null()) << "bound by key, no account session";
}

TEST_F(CliHistory, KillsAtAnyMomentLeaveAnIntactFileWithEveryPrintedResult) {
    std::mt19937 random(std::random_device{}());
    // From 200 ms, when the program has barely started, to 14 s, which leaves room for a 4-second
    // measurement to end and print. Kills can thus fall before, during and after the record is
    // written.
    std::uniform_int_distribution<int> moment_ms(200, 14000);
    std::vector<Json> printed;
    // NBL_KILLS asks for a longer series than CI's.
    const char* asked = std::getenv("NBL_KILLS");
    // atoi gives 0 for text that is not a number, so an unset variable, `0`, `abc` and negative
    // numbers all mean 5 kills, while `20` means 20.
    const int kills = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 5;
    for (int kill = 0; kill < kills; ++kill) {
        auto p = nimbrel::test_support::start_program(NBL_CLI_PATH, measure(true), home_.root());
        const int at = moment_ms(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(at));
        // SIGKILL cannot be caught, so the program gets no chance to finish a write or close the
        // database.
        auto o = nimbrel::test_support::stop_program(p, SIGKILL, std::chrono::seconds(10));
        SCOPED_TRACE("killed at " + std::to_string(at) + " ms");
        if (!o.out.empty()) {
            // A kill may cut the line short. Without a line break the whole output is taken, the
            // broken JSON is discarded, and the run does not count as printed.
            Json result = Json::parse(o.out.substr(0, o.out.find('\n')), nullptr, false);
            if (!result.is_discarded()) printed.push_back(result);
        }
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    // The statement goes first: sqlite3_close refuses to close a connection that still has one
    // open.
    sqlite3_finalize(check);
    sqlite3_close(db);

    Json rows = history_json();
    ASSERT_TRUE(rows.is_array());
    // The rule runs one way: a printed result must have its record, but a record without a printed
    // result is fine, as the kill may fall between the two. The program therefore has to store
    // before it prints.
    for (const auto& p : printed) {
        bool found = false;
        for (const auto& r : rows)
            found = found || (r["time"] == p["timestamp"] && r["download_mbps"] == p["dl"]);
        EXPECT_TRUE(found) << p.dump();
    }
}

}  // namespace
