/*
 * Keeps measurements in an SQLite table and reads them back. Opening runs in a fixed order:
 * connect, switch to WAL, migrate the schema, then drop old rows; a lock held elsewhere leads to
 * another try, and an unusable file is moved away and replaced once. The resulting store owns the
 * connection and closes it when destroyed. Writing and reading share one column list, so the binds
 * in add, the reads in list and that list must keep the same order. Statements live only inside
 * the function that prepares them, which leaves none open when the connection closes.
 */
#include "history/store.h"

#include <sqlite3.h>

#include <chrono>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/config.h"
#include "core/constants.h"
#include "core/crash_log.h"
#include "core/files.h"
#include "core/format.h"

namespace nimbrel::history {

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

// The first layout; newer versions change it step by step so an old file keeps its rows.
constexpr const char* SCHEMA_V1 = R"(CREATE TABLE measurements (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time INTEGER NOT NULL,
    source TEXT NOT NULL,
    outcome TEXT NOT NULL,
    server_id TEXT,
    server_name TEXT NOT NULL DEFAULT '',
    server_url TEXT NOT NULL DEFAULT '',
    server_address TEXT NOT NULL DEFAULT '',
    ip_family TEXT NOT NULL DEFAULT '',
    download_mbps REAL,
    upload_mbps REAL,
    ping_ms REAL,
    jitter_ms REAL,
    latency_down_ms REAL,
    latency_down_p90_ms REAL,
    rpm_down INTEGER,
    latency_up_ms REAL,
    latency_up_p90_ms REAL,
    rpm_up INTEGER,
    reason TEXT NOT NULL DEFAULT '',
    download_error TEXT NOT NULL DEFAULT '',
    download_error_code TEXT NOT NULL DEFAULT '',
    upload_error TEXT NOT NULL DEFAULT '',
    upload_error_code TEXT NOT NULL DEFAULT '',
    monitoring_accepted INTEGER,
    history_accepted INTEGER
);
CREATE INDEX measurements_time ON measurements(time);)";

// Version 2 keeps what each phase moved.
constexpr const char* MIGRATE_V1_V2 =
    "ALTER TABLE measurements ADD COLUMN bytes_down INTEGER; ALTER TABLE measurements ADD COLUMN bytes_up INTEGER;";

// The order here is the contract between add and list, and need not match the table's own: the
// byte counts were added to the table last but stand after rpm_up here. A new column needs a
// migration, a place here, a higher count below, and a bind and a read at the same position.
constexpr const char* COLUMNS =
    "time, source, outcome, server_id, server_name, server_url, server_address, ip_family, download_mbps, "
    "upload_mbps, ping_ms, jitter_ms, latency_down_ms, latency_down_p90_ms, rpm_down, latency_up_ms, "
    "latency_up_p90_ms, rpm_up, bytes_down, bytes_up, reason, download_error, download_error_code, upload_error, "
    "upload_error_code, monitoring_accepted, history_accepted";
// Sets the number of placeholders in the insert, so it must equal the number of names in COLUMNS;
// id is left out because the database assigns it.
constexpr int COLUMN_COUNT = 27;

// Owns one prepared statement for the length of a scope. Parameters are numbered from 1 and result
// columns from 0, as SQLite does it. Copying is disabled because two owners would finalize the
// same statement twice.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLite reports success with a null statement for SQL that holds nothing to run, so both are
    // checked.
    bool ok() const { return rc_ == SQLITE_OK && stmt_; }
    sqlite3_stmt* get() { return stmt_; }

    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may go away before the
    // statement runs. An empty string is stored as '' and not as NULL, which the NOT NULL text
    // columns rely on.
    void bind(int i, const std::string& v) { sqlite3_bind_text(stmt_, i, v.data(), int(v.size()), SQLITE_TRANSIENT); }
    void bind(int i, const std::optional<std::string>& v) {
        if (v)
            bind(i, *v);
        else
            sqlite3_bind_null(stmt_, i);
    }
    void bind(int i, long long v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind(int i, const std::optional<long long>& v) {
        if (v)
            bind(i, *v);
        else
            sqlite3_bind_null(stmt_, i);
    }
    void bind(int i, const std::optional<double>& v) {
        if (v)
            sqlite3_bind_double(stmt_, i, *v);
        else
            sqlite3_bind_null(stmt_, i);
    }
    void bind(int i, const std::optional<bool>& v) {
        if (v)
            sqlite3_bind_int(stmt_, i, *v ? 1 : 0);
        else
            sqlite3_bind_null(stmt_, i);
    }

    bool null(int c) { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
    // The text is fetched before its length, because fetching may convert the value and the byte
    // count must describe the converted form. NULL comes back as an empty string; opt_text keeps
    // the two apart.
    std::string text(int c) {
        const unsigned char* t = sqlite3_column_text(stmt_, c);
        return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(stmt_, c))) : "";
    }
    std::optional<std::string> opt_text(int c) { return null(c) ? std::nullopt : std::optional(text(c)); }
    long long integer(int c) { return sqlite3_column_int64(stmt_, c); }
    std::optional<long long> opt_integer(int c) { return null(c) ? std::nullopt : std::optional(integer(c)); }
    std::optional<double> opt_real(int c) {
        return null(c) ? std::nullopt : std::optional(sqlite3_column_double(stmt_, c));
    }
    std::optional<bool> opt_bool(int c) { return null(c) ? std::nullopt : std::optional(integer(c) != 0); }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

// SQLite's message describes the latest call on the connection, so this has to run before another
// call replaces it. A null handle means SQLite could not allocate even the connection.
std::string db_error(sqlite3* db, std::string_view what) {
    return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// Runs one or more statements and ignores their rows. SQLite allocates the message, so it is
// copied before being freed; when there is none, the general text for the result code is used. A
// null `error` drops the text.
bool exec(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK && error) *error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

std::optional<long long> single_integer(sqlite3* db, const char* sql, std::string* error) {
    Statement s(db, sql);
    if (!s.ok() || sqlite3_step(s.get()) != SQLITE_ROW) {
        if (error) *error = db_error(db, sql);
        return std::nullopt;
    }
    return s.integer(0);
}

// Brings the file to SCHEMA_VERSION under a write lock, so two processes opening a new file at once do not both
// create it. False with `error` set, `newer` telling a schema this build does not know.
bool migrate(sqlite3* db, bool* newer, std::string* error) {
    *newer = false;
    // The write lock is taken before the version is read: a second process waits here and then
    // sees the version the first one committed. On failure no transaction is open, so there is
    // nothing to roll back.
    if (!exec(db, "BEGIN IMMEDIATE", error)) return false;
    auto version = single_integer(db, "PRAGMA user_version", error);
    bool done = false;
    if (version && *version > SCHEMA_VERSION) {
        *newer = true;
        if (error) *error = "schema version " + std::to_string(*version) + " is newer than this build knows";
    } else if (version) {
        done = (*version >= 1 || exec(db, SCHEMA_V1, error)) && (*version >= 2 || exec(db, MIGRATE_V1_V2, error)) &&
               (*version == SCHEMA_VERSION ||
                exec(db, ("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str(), error));
    }
    if (done) done = exec(db, "COMMIT", error);
    // Tables, columns and the version number are undone together, so a failed migration leaves the
    // old layout with its old number. Passing no error string keeps the message of the first
    // failure.
    if (!done) exec(db, "ROLLBACK", nullptr);
    return done;
}

// Applies the age limit first and the row cap second, so the count sees only rows that survived
// the first. The cap goes by id, the order of insertion, and not by measurement time.
bool retain(sqlite3* db, const OpenOptions& options, std::string* error) {
    Statement old(db, "DELETE FROM measurements WHERE time < ?");
    Statement excess(db,
                     "DELETE FROM measurements WHERE id <= (SELECT id FROM measurements ORDER BY id DESC LIMIT 1 "
                     "OFFSET ?)");
    Statement rows(db, "SELECT count(*) FROM measurements");
    // All three are prepared before one runs, so a statement that cannot be prepared stops
    // retention before it deletes a row.
    if (!old.ok() || !excess.ok() || !rows.ok()) {
        if (error) *error = db_error(db, "retention");
        return false;
    }
    // With 365 days the cutoff lies 31,536,000 seconds before `now`; a row exactly at the cutoff
    // stays.
    old.bind(1, options.now - options.keep_days * 86400);
    // Skipping the newest max_rows ids lands on the first one too many. With a cap of 3 and ids 1
    // to 5, the subquery gives 2, and ids 1 and 2 go.
    excess.bind(1, options.max_rows);
    if (sqlite3_step(old.get()) != SQLITE_DONE || sqlite3_step(rows.get()) != SQLITE_ROW) {
        if (error) *error = db_error(db, "retention");
        return false;
    }
    // The cap's OFFSET walks the whole table at every open; counting reads only the time index, so the cap runs
    // only when there is something to drop. The count's read ends before the cap writes, as each stood alone before.
    const long long count = rows.integer(0);
    sqlite3_reset(rows.get());
    if (count > options.max_rows && sqlite3_step(excess.get()) != SQLITE_DONE) {
        if (error) *error = db_error(db, "retention");
        return false;
    }
    return true;
}

// The database ready for use, or null with `error` set, `unusable` telling whether the file itself is at fault and
// `busy` whether another process held a lock.
sqlite3* try_open(const std::filesystem::path& file, const OpenOptions& options, bool* unusable, bool* busy,
                  std::string* error) {
    *unusable = false;
    *busy = false;
    sqlite3* db = nullptr;
    // SQLite expects the path in UTF-8 on every platform, whatever the native path encoding.
    int rc = sqlite3_open_v2(reinterpret_cast<const char*>(file.u8string().c_str()), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        *error = db_error(db, "open");
        *unusable = rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB || rc == SQLITE_CANTOPEN;
        // A failed open can still hand back a connection that has to be closed; closing null does
        // nothing.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    // Closing a file found unusable would delete its journal, which belongs with it for a hand repair; the
    // usual clean-up comes back once the file has proved good.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    bool newer = false;
    bool ok = exec(db, "PRAGMA journal_mode=WAL", error) && exec(db, "PRAGMA synchronous=FULL", error) &&
              migrate(db, &newer, error);
    if (ok) ok = retain(db, options, error);
    if (!ok) {
        // Read before the close, which ends the handle. A lock is reported as busy and leads to
        // another try, while corruption, a file that is no database or a newer schema leads to the
        // file being set aside.
        int code = sqlite3_errcode(db);
        *busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
        *unusable = newer || code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
        sqlite3_close(db);
        return nullptr;
    }
    persist = 0;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    return db;
}

}  // namespace

// The row cap stays at its default; only the age limit comes from the settings.
std::unique_ptr<Store> open_configured(const core::Config& cfg, core::CrashLog* crash_log, std::string* error) {
    OpenOptions options;
    options.now = core::now_ts();
    options.keep_days = cfg.get_int("history_days", DEFAULT_KEEP_DAYS);
    options.crash_log = crash_log;
    return Store::open(cfg.dir() / HISTORY_FILE, options, error);
}

// Uses the application-data folder directly, without a config, whereas open_configured follows the
// folder of the config it is given.
std::filesystem::path default_path() {
    return core::app_data_dir(CONFIG_FOLDER) / HISTORY_FILE;
}

std::unique_ptr<Store> Store::open(const std::filesystem::path& file, const OpenOptions& options, std::string* error) {
    std::string why;
    bool unusable = false;
    // Switching a new file to WAL while another process does the same fails at once rather than waiting for the
    // busy timeout, so the first steps are tried again for as long as that timeout.
    auto attempt = [&] {
        // The deadline decides whether another try may start, not how long one lasts: a try begun
        // just before it can still wait out its own lock timeouts. Failures other than a lock
        // return at once.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
        for (;;) {
            bool busy = false;
            sqlite3* db = try_open(file, options, &unusable, &busy, &why);
            if (db || !busy || std::chrono::steady_clock::now() > until) return db;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    // A lock that outlasts the retries leaves `unusable` false, so a file that is merely in use is
    // not moved.
    sqlite3* db = attempt();
    if (!db && unusable) {
        std::string moved_error;
        std::filesystem::path moved = core::set_aside(file, options.now, true, &moved_error);
        if (!moved.empty()) {
            // The journal files belong to the old database; left in place they would be replayed into the new one.
            for (const char* suffix : {"-wal", "-shm"}) {
                // SQLite finds a journal by the database's name plus the suffix, so the moved
                // files keep the same suffix after the new name and still pair with the moved
                // database. Errors go into `ec` and do not stop the opening.
                std::filesystem::path side = file.string() + suffix;
                std::error_code ec;
                if (std::filesystem::exists(side, ec)) std::filesystem::rename(side, moved.string() + suffix, ec);
            }
            if (options.crash_log)
                options.crash_log->log_error("history", "set aside as " + moved.filename().string() + ": " + why);
            // Tried on the now vacant path, and only this once: a second failure is returned to
            // the caller without setting another file aside.
            db = attempt();
        } else {
            why += "; not set aside: " + moved_error;
        }
    }
    if (!db) {
        if (error) *error = why;
        return nullptr;
    }
    // The constructor is private, so make_unique cannot reach it. From here the store owns the
    // connection.
    return std::unique_ptr<Store>(new Store(db, file));
}

Store::~Store() {
    sqlite3_close(db_);
}

// Ignores the record's own id. The one placeholder in the opening text and 26 from the loop make
// the 27 that COLUMNS needs.
std::optional<long long> Store::add(const Record& r, std::string* error) {
    std::string sql = std::string("INSERT INTO measurements (") + COLUMNS + ") VALUES (?";
    for (int i = 1; i < COLUMN_COUNT; ++i)
        sql += ", ?";
    sql += ")";
    Statement s(db_, sql.c_str());
    if (!s.ok()) {
        if (error) *error = db_error(db_, "insert");
        return std::nullopt;
    }
    // Raised before each use, so the first bind gets 1 and the last 27. Swapping two lines of the
    // same type would still compile and store values under the wrong names.
    int i = 0;
    s.bind(++i, r.time);
    s.bind(++i, r.source);
    s.bind(++i, r.outcome);
    s.bind(++i, r.server_id);
    s.bind(++i, r.server_name);
    s.bind(++i, r.server_url);
    s.bind(++i, r.server_address);
    s.bind(++i, r.ip_family);
    s.bind(++i, r.download_mbps);
    s.bind(++i, r.upload_mbps);
    s.bind(++i, r.ping_ms);
    s.bind(++i, r.jitter_ms);
    s.bind(++i, r.latency_down_ms);
    s.bind(++i, r.latency_down_p90_ms);
    s.bind(++i, r.rpm_down);
    s.bind(++i, r.latency_up_ms);
    s.bind(++i, r.latency_up_p90_ms);
    s.bind(++i, r.rpm_up);
    s.bind(++i, r.bytes_down);
    s.bind(++i, r.bytes_up);
    s.bind(++i, r.reason);
    s.bind(++i, r.download_error);
    s.bind(++i, r.download_error_code);
    s.bind(++i, r.upload_error);
    s.bind(++i, r.upload_error_code);
    s.bind(++i, r.monitoring_accepted);
    s.bind(++i, r.history_accepted);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        if (error) *error = db_error(db_, "insert");
        return std::nullopt;
    }
    // The id column is the table's rowid, and SQLite tracks the last one per connection, so
    // inserts by other processes do not affect it.
    return sqlite3_last_insert_rowid(db_);
}

// Writes both flags at once: passing nullopt for one stores NULL over what was there. An id that
// matches no row still gives true, since the update itself ran.
bool Store::set_acceptance(long long id, std::optional<bool> monitoring, std::optional<bool> history,
                           std::string* error) {
    Statement s(db_, "UPDATE measurements SET monitoring_accepted = ?, history_accepted = ? WHERE id = ?");
    if (!s.ok()) {
        if (error) *error = db_error(db_, "update");
        return false;
    }
    s.bind(1, monitoring);
    s.bind(2, history);
    s.bind(3, id);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        if (error) *error = db_error(db_, "update");
        return false;
    }
    return true;
}

// Two sorts are needed because the limit must cut from the new end: for times 10, 20 and 30 with
// limit 2, the inner query takes 30 and 20 and the outer returns 20, 30. Equal times are ordered
// by id. No matching rows gives an empty vector, not nullopt.
std::optional<std::vector<Record>> Store::list(const Query& query, std::string* error) {
    // The newest `limit` rows of the window, then turned oldest first.
    std::string sql = std::string("SELECT * FROM (SELECT id, ") + COLUMNS +
                      " FROM measurements WHERE time >= ? ORDER BY time DESC, id DESC LIMIT ?) ORDER BY time, id";
    Statement s(db_, sql.c_str());
    if (!s.ok()) {
        if (error) *error = db_error(db_, "select");
        return std::nullopt;
    }
    // Without a start, the smallest integer lets every time through; without a limit, -1 is
    // SQLite's way to say unlimited.
    s.bind(1, query.since.value_or(std::numeric_limits<long long>::min()));
    s.bind(2, query.limit.value_or(-1));
    std::vector<Record> out;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        Record r;
        // Column 0 is the id placed ahead of COLUMNS, so each field sits at the same number here
        // as its parameter in add.
        int c = 0;
        r.id = s.integer(c++);
        r.time = s.integer(c++);
        r.source = s.text(c++);
        r.outcome = s.text(c++);
        r.server_id = s.opt_text(c++);
        r.server_name = s.text(c++);
        r.server_url = s.text(c++);
        r.server_address = s.text(c++);
        r.ip_family = s.text(c++);
        r.download_mbps = s.opt_real(c++);
        r.upload_mbps = s.opt_real(c++);
        r.ping_ms = s.opt_real(c++);
        r.jitter_ms = s.opt_real(c++);
        r.latency_down_ms = s.opt_real(c++);
        r.latency_down_p90_ms = s.opt_real(c++);
        r.rpm_down = s.opt_integer(c++);
        r.latency_up_ms = s.opt_real(c++);
        r.latency_up_p90_ms = s.opt_real(c++);
        r.rpm_up = s.opt_integer(c++);
        r.bytes_down = s.opt_integer(c++);
        r.bytes_up = s.opt_integer(c++);
        r.reason = s.text(c++);
        r.download_error = s.text(c++);
        r.download_error_code = s.text(c++);
        r.upload_error = s.text(c++);
        r.upload_error_code = s.text(c++);
        r.monitoring_accepted = s.opt_bool(c++);
        r.history_accepted = s.opt_bool(c++);
        out.push_back(std::move(r));
    }
    // The loop also ends on an error midway; rows read so far are then dropped, so a caller does
    // not take a partial list for the whole.
    if (rc != SQLITE_DONE) {
        if (error) *error = db_error(db_, "select");
        return std::nullopt;
    }
    return out;
}

}  // namespace nimbrel::history
