/*
 * Wraps one SQLite connection so that many threads can share it, turning SQLite failures into
 * exceptions. Statements go through query(), which prepares, binds, steps and copies every row out
 * before it releases the mutex; execute() and query_one() are built on it. Results are therefore
 * plain values that stay valid after the statement is gone. open() must succeed before anything
 * else is called, and it reports failure through its return value instead of throwing.
 */
#include "database.h"

#include <sqlite3.h>

#include <stdexcept>

namespace nimbrel::devservice {

// Converts whatever type the column holds: 2.9 gives 2, text is parsed up to its first non-digit,
// and null gives 0, so use is_null() where the difference matters. An index past the last column
// throws std::out_of_range.
int64_t DbRow::integer(size_t i) const {
    const DbValue& v = values.at(i);
    if (auto p = std::get_if<int64_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
    if (auto p = std::get_if<std::string>(&v)) return std::strtoll(p->c_str(), nullptr, 10);
    return 0;
}

double DbRow::real(size_t i) const {
    const DbValue& v = values.at(i);
    if (auto p = std::get_if<double>(&v)) return *p;
    if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::string>(&v)) return std::strtod(p->c_str(), nullptr);
    return 0.0;
}

// Doubles go through std::to_string, which prints six decimals: 0.5 becomes "0.500000". Null
// becomes an empty string.
std::string DbRow::text(size_t i) const {
    const DbValue& v = values.at(i);
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&v)) return std::to_string(*p);
    return {};
}

Database::~Database() {
    if (db_) sqlite3_close_v2(db_);
}

bool Database::open(const std::filesystem::path& file, std::string& error) {
    int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // SQLite usually leaves a handle even when opening fails; it supplies the message here and the
    // destructor closes it.
    if (rc != SQLITE_OK) {
        error = db_ ? sqlite3_errmsg(db_) : "cannot open database";
        return false;
    }
    sqlite3_busy_timeout(db_, 10000);
    try {
        query("PRAGMA journal_mode=WAL");
        // SQLite keeps this setting per connection, not in the file, so it has to be repeated on
        // each open.
        execute("PRAGMA foreign_keys=ON");
        execute("PRAGMA synchronous=NORMAL");
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

namespace {

// Finalizes the statement on every way out of query(), exceptions included; finalizing a null
// statement does nothing.
struct StmtGuard {
    sqlite3_stmt* stmt = nullptr;
    ~StmtGuard() { sqlite3_finalize(stmt); }
};

// SQLite numbers parameters from 1, so params[0] goes to index 1. Too many values raise a bind
// error, while placeholders left without a value read as NULL. SQLITE_TRANSIENT makes SQLite copy
// the text, and the explicit length keeps embedded zero bytes.
void bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<DbValue>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        int idx = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        const DbValue& v = params[i];
        if (std::holds_alternative<std::nullptr_t>(v)) {
            rc = sqlite3_bind_null(stmt, idx);
        } else if (auto p = std::get_if<int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt, idx, *p);
        } else if (auto p = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, idx, *p);
        } else if (auto p = std::get_if<std::string>(&v)) {
            rc = sqlite3_bind_text(stmt, idx, p->data(), static_cast<int>(p->size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) throw std::runtime_error(std::string("sqlite bind: ") + sqlite3_errmsg(db));
    }
}

}  // namespace

std::vector<DbRow> Database::query(std::string_view sql, const std::vector<DbValue>& params) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    StmtGuard g;
    // The length is passed because a string_view need not end in a zero byte. Only the first
    // statement in `sql` is compiled.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &g.stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
    }
    bind_all(db_, g.stmt, params);
    std::vector<DbRow> rows;
    for (;;) {
        int rc = sqlite3_step(g.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(db_));
        DbRow row;
        int n = sqlite3_column_count(g.stmt);
        for (int c = 0; c < n; ++c) {
            switch (sqlite3_column_type(g.stmt, c)) {
                case SQLITE_INTEGER:
                    row.values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(g.stmt, c)));
                    break;
                case SQLITE_FLOAT:
                    row.values.emplace_back(sqlite3_column_double(g.stmt, c));
                    break;
                case SQLITE_NULL:
                    row.values.emplace_back(nullptr);
                    break;
                // Text and blobs both become std::string. The text call has to come before the
                // byte count, since it may convert the value and so change its length.
                default: {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(g.stmt, c));
                    int len = sqlite3_column_bytes(g.stmt, c);
                    row.values.emplace_back(std::string(text ? text : "", static_cast<size_t>(len)));
                }
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// All rows are fetched before the first is kept, so a query that can match many should carry its
// own LIMIT.
std::optional<DbRow> Database::query_one(std::string_view sql, const std::vector<DbValue>& params) {
    auto rows = query(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Holding the lock across both calls keeps another thread's statement from changing the count in
// between; query() locks the recursive mutex again. SQLite updates this count only for INSERT,
// UPDATE and DELETE, so it means nothing after other statements.
int64_t Database::execute(std::string_view sql, const std::vector<DbValue>& params) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    query(sql, params);
    return sqlite3_changes64(db_);
}

// The id belongs to the connection, not to the calling thread. Insert and read it inside one
// transaction(), which holds the mutex throughout, or another thread's insert may come between.
int64_t Database::last_insert_id() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sqlite3_last_insert_rowid(db_);
}

}  // namespace nimbrel::devservice
