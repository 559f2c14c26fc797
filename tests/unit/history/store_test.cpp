/*
 * Exercises the history store against real SQLite files in a temporary home folder. The fixture
 * opens the store with a fixed clock, so retention cutoffs and the names of files set aside can be
 * computed exactly. Records go in through add and come back through list, while a second, raw
 * SQLite connection reads the schema version or prepares old and damaged files behind the store's
 * back. Retention, migration and recovery take effect when a store is opened, so those tests build
 * the file first and then open or reopen it. The last test forks two writer processes to check
 * concurrent use.
 */
#include "history/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/crash_log.h"
#include "unit/core/temp_home.h"

namespace nimbrel::history {
namespace {

constexpr long long NOW = 1'800'000'000;

class StoreTest : public ::testing::Test {
  protected:
    std::filesystem::path file() const { return home.root() / HISTORY_FILE; }
    // The checks here are EXPECT, since an ASSERT macro needs a function that returns void. A
    // failed open is therefore recorded and a null pointer still reaches the caller.
    std::unique_ptr<Store> open(OpenOptions options = {.now = NOW}) {
        std::string error;
        auto store = Store::open(file(), options, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    // A failed query is recorded as a test failure and yields an empty list, so callers can use
    // the result without testing it.
    std::vector<Record> all(Store& store, Query q = {}) {
        std::string error;
        auto rows = store.list(q, &error);
        EXPECT_TRUE(rows) << error;
        return rows.value_or(std::vector<Record>{});
    }
    long long pragma(const char* sql) {
        sqlite3* db = nullptr;
        sqlite3_open(file().c_str(), &db);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        long long v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        sqlite3_close(db);
        return v;
    }
    // The stream is a temporary that closes at the end of the statement, so the bytes are flushed
    // before the next call looks at the file. Existing content is replaced.
    void write(const std::filesystem::path& path, const std::string& bytes) { std::ofstream(path) << bytes; }

    nimbrel::testing::TempHome home;
};

// The id stays unset because the store assigns it. Values are chosen to expose lossy storage:
// fractions, an IPv6 address, a zero, and false as distinct from unset.
Record full_record() {
    Record r;
    r.time = NOW - 60;
    r.source = "remote";
    r.outcome = "ok";
    r.server_id = "7";
    // Cyrillic text, a comma and double quotes check that text comes back byte for byte.
    r.server_name = "Москва, \"DC-1\"";
    r.server_url = "https://speed.example:8443";
    r.server_address = "2001:db8::1";
    r.ip_family = "ipv6";
    r.download_mbps = 941.27;
    r.upload_mbps = 0.01;
    r.ping_ms = 3.5;
    r.jitter_ms = 0.25;
    r.latency_down_ms = 45.5;
    r.latency_down_p90_ms = 80.25;
    r.rpm_down = 1319;
    r.latency_up_ms = 120;
    r.latency_up_p90_ms = 300;
    r.rpm_up = 500;
    r.bytes_down = 5'000'000'000LL;  // past 32 bits
    r.bytes_up = 0;
    r.upload_error = "ни один запрос не удался";
    r.upload_error_code = "connection_reset";
    r.monitoring_accepted = true;
    r.history_accepted = false;
    return r;
}

TEST_F(StoreTest, KeepsEveryFieldAndUpdatesAcceptance) {
    auto store = open();
    // Only four fields are set, so the comparison below also checks that untouched fields come
    // back with their defaults.
    Record failed;
    failed.time = NOW - 30;
    failed.source = "cli";
    failed.outcome = "failed";
    failed.reason = "Сервер не отвечает";
    std::string error;
    auto full_id = store->add(full_record(), &error);
    auto failed_id = store->add(failed, &error);
    ASSERT_TRUE(full_id && failed_id) << error;

    auto rows = all(*store);
    ASSERT_EQ(rows.size(), 2u);
    Record expected = full_record();
    expected.id = *full_id;
    // The full record is first because its time, NOW - 60, is earlier than NOW - 30.
    EXPECT_EQ(rows[0], expected);
    failed.id = *failed_id;
    EXPECT_EQ(rows[1], failed);

    // Sets the reverse of the values in the full record, so the check on row 0 afterwards would
    // catch an update that touched every row.
    ASSERT_TRUE(store->set_acceptance(*failed_id, false, true, &error)) << error;
    rows = all(*store);
    EXPECT_EQ(rows[1].monitoring_accepted, std::optional(false));
    EXPECT_EQ(rows[1].history_accepted, std::optional(true));
    EXPECT_EQ(rows[0].monitoring_accepted, std::optional(true));
    EXPECT_EQ(pragma("PRAGMA user_version"), SCHEMA_VERSION);
}

TEST_F(StoreTest, QueriesByStartAndNewestCountOldestFirst) {
    auto store = open();
    std::string error;
    // Inserted out of time order, so a listing sorted by id would fail.
    for (long long t : {NOW - 50, NOW - 10, NOW - 40, NOW - 20, NOW - 30}) {
        Record r;
        r.time = t;
        r.source = "cli";
        r.outcome = "ok";
        ASSERT_TRUE(store->add(r, &error)) << error;
    }
    // Each query is a start time and a newest count, paired with expected ages in seconds. The
    // start is inclusive: NOW - 30 keeps the row aged 30. A count of 2 selects the newest rows, 20
    // and 10, yet still lists the older first.
    struct Case {
        Query q;
        std::vector<long long> ages;
    } cases[] = {
        {{std::nullopt, std::nullopt}, {50, 40, 30, 20, 10}},
        {{NOW - 30, std::nullopt}, {30, 20, 10}},
        {{std::nullopt, 2}, {20, 10}},
        {{NOW - 45, 10}, {40, 30, 20, 10}},
        {{NOW, std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        std::vector<long long> ages;
        for (const auto& r : all(*store, c.q))
            ages.push_back(NOW - r.time);
        EXPECT_EQ(ages, c.ages);
    }
}

TEST_F(StoreTest, RetentionDropsOldAndExcessRowsAtOpen) {
    {
        // The inner scope closes this store before the file is reopened, since the rows must
        // already exist when retention runs.
        auto store = open();
        std::string error;
        for (long long age_days : {400, 366, 364, 3, 2, 1}) {
            Record r;
            r.time = NOW - age_days * 86400;
            r.source = "cli";
            r.outcome = "ok";
            ASSERT_TRUE(store->add(r, &error)) << error;
        }
    }
    // Each reopening works on what the previous one left. The age limit removes 400 and 366,
    // leaving four rows; a cap of 3 then drops 364, and a cap of 2 drops 3.
    std::vector<long long> ages;
    for (const auto& r : all(*open({.now = NOW, .keep_days = 365})))
        ages.push_back((NOW - r.time) / 86400);
    EXPECT_EQ(ages, (std::vector<long long>{364, 3, 2, 1}));
    // At the cap exactly nothing goes; one past it, the oldest.
    ages.clear();
    for (const auto& r : all(*open({.now = NOW, .keep_days = 365, .max_rows = 4})))
        ages.push_back((NOW - r.time) / 86400);
    EXPECT_EQ(ages, (std::vector<long long>{364, 3, 2, 1}));
    ages.clear();
    for (const auto& r : all(*open({.now = NOW, .keep_days = 365, .max_rows = 3})))
        ages.push_back((NOW - r.time) / 86400);
    EXPECT_EQ(ages, (std::vector<long long>{3, 2, 1}));
    ages.clear();
    for (const auto& r : all(*open({.now = NOW, .keep_days = 365, .max_rows = 2})))
        ages.push_back((NOW - r.time) / 86400);
    EXPECT_EQ(ages, (std::vector<long long>{2, 1}));
}

// The first released layout, as a file written by that build holds it.
constexpr const char* V1_FILE = R"(CREATE TABLE measurements (
    id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, source TEXT NOT NULL, outcome TEXT NOT NULL,
    server_id TEXT, server_name TEXT NOT NULL DEFAULT '', server_url TEXT NOT NULL DEFAULT '',
    server_address TEXT NOT NULL DEFAULT '', ip_family TEXT NOT NULL DEFAULT '', download_mbps REAL,
    upload_mbps REAL, ping_ms REAL, jitter_ms REAL, latency_down_ms REAL, latency_down_p90_ms REAL,
    rpm_down INTEGER, latency_up_ms REAL, latency_up_p90_ms REAL, rpm_up INTEGER,
    reason TEXT NOT NULL DEFAULT '', download_error TEXT NOT NULL DEFAULT '',
    download_error_code TEXT NOT NULL DEFAULT '', upload_error TEXT NOT NULL DEFAULT '',
    upload_error_code TEXT NOT NULL DEFAULT '', monitoring_accepted INTEGER, history_accepted INTEGER);
CREATE INDEX measurements_time ON measurements(time);
INSERT INTO measurements (time, source, outcome, server_name, download_mbps) VALUES (1799999000, 'user', 'ok', 'Old', 12.5);
PRAGMA user_version = 1;)";

TEST_F(StoreTest, MigratesAVersionOneFileKeepingItsRows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, V1_FILE, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    auto store = open();
    // Written as a number, so this expectation has to be revisited when the schema version is
    // raised.
    EXPECT_EQ(pragma("PRAGMA user_version"), 2);
    Record r = full_record();
    std::string error;
    ASSERT_TRUE(store->add(r, &error)) << error;
    auto rows = all(*store);
    ASSERT_EQ(rows.size(), 2u);
    // The old row's time is NOW - 1000, which puts it ahead of the new record at NOW - 60.
    EXPECT_EQ(rows[0].server_name, "Old");
    EXPECT_EQ(rows[0].download_mbps, std::optional(12.5));
    // The version 1 table has no byte count columns, so a migrated row must report the value as
    // absent, not as zero.
    EXPECT_EQ(rows[0].bytes_down, std::nullopt);
    EXPECT_EQ(rows[1].bytes_down, r.bytes_down);
}

TEST_F(StoreTest, SetsAnUnusableFileAsideAndStartsANewOne) {
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"not a database", [&] { write(file(), std::string(4096, 'x')); }},
        {"garbage with a journal beside it",
         [&] {
             // Starts like a SQLite header, but the real one has a zero byte after the 3 where
             // this has a space.
             write(file(), "SQLite format 3 but not really" + std::string(5000, '\x01'));
             write(file().string() + "-wal", "stale journal");
         }},
        {"a newer schema",
         [&] {
             auto store = open();
             std::string error;
             ASSERT_TRUE(store->add(full_record(), &error));
             // Closes the store before the raw connection changes the version.
             store.reset();
             sqlite3* db = nullptr;
             sqlite3_open(file().c_str(), &db);
             // The file stays a valid database holding one row; its version alone makes it
             // unusable.
             sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
    };
    long long now = NOW;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so a file set aside or a log line from an earlier case cannot
        // satisfy the checks.
        std::filesystem::remove_all(home.root());
        std::filesystem::create_directories(home.root());
        c.make();
        // Taken before the open, which moves the journal along with the database.
        const bool had_wal = std::filesystem::exists(file().string() + "-wal");
        core::CrashLog log(home.root() / "crash.log");
        // Gives each case its own suffix: the first expects a name ending in .corrupt-1800000001.
        ++now;
        auto store = open({.now = now, .crash_log = &log});
        ASSERT_TRUE(store);
        EXPECT_TRUE(all(*store).empty());
        std::string error;
        EXPECT_TRUE(store->add(full_record(), &error)) << error;
        const std::string aside = file().string() + ".corrupt-" + std::to_string(now);
        EXPECT_TRUE(std::filesystem::exists(aside));
        if (had_wal) {
            std::stringstream journal;
            journal << std::ifstream(aside + "-wal").rdbuf();
            // SQLite finds a journal by the database's name, so one left behind would sit beside
            // the new file.
            EXPECT_EQ(journal.str(), "stale journal");
        }
        std::stringstream text;
        text << std::ifstream(home.root() / "crash.log").rdbuf();
        EXPECT_NE(text.str().find("history.sqlite.corrupt-" + std::to_string(now)), std::string::npos);
    }
}

TEST_F(StoreTest, AFolderThatCannotHoldTheFileIsAFailureNotAThrow) {
    write(home.root() / "plain", "a file, not a folder");
    std::string error;
    // The parent path is a regular file, so no folder can be made there. The failure must arrive
    // as a null store with a message; an escaping exception would fail the test.
    auto store = Store::open(home.root() / "plain" / HISTORY_FILE, {.now = NOW}, &error);
    EXPECT_FALSE(store);
    EXPECT_FALSE(error.empty());
}

TEST_F(StoreTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int EACH = 500;
    // Holds the write end of the pipe that feeds the child's standard input.
    struct Child {
        pid_t pid;
        int go;
    };
    std::vector<Child> children;
    for (const char* source : {"cli", "remote"}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child replaces itself with the writer program. If that fails it leaves through _exit
        // with 127, so it never carries on running the parent's tests, and the status check below
        // reports it.
        if (pid == 0) {
            ::dup2(fds[0], STDIN_FILENO);
            ::close(fds[1]);
            ::execl(NBL_HISTORY_WRITER_PATH, NBL_HISTORY_WRITER_PATH, file().c_str(), std::to_string(EACH).c_str(),
                    source, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        children.push_back({pid, fds[1]});
    }
    // Both start writing together, one of them creating the file.
    for (const auto& c : children) {
        // Sent only after both children have been forked.
        ASSERT_EQ(::write(c.go, "g", 1), 1);
        ::close(c.go);
    }
    for (const auto& c : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    auto rows = all(*open());
    EXPECT_EQ(rows.size(), 2u * EACH);
    // With 1000 rows in total, exactly 500 from one source shows that neither writer's loss is
    // hidden by extra rows from the other.
    EXPECT_EQ(pragma("SELECT count(*) FROM measurements WHERE source = 'remote'"), EACH);
}

}  // namespace
}  // namespace nimbrel::history
