#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace nimbrel::devservice {

// One bound parameter or column value.
using DbValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// One row: column values in select order.
struct DbRow {
    std::vector<DbValue> values;

    bool is_null(size_t i) const { return std::holds_alternative<std::nullptr_t>(values.at(i)); }
    int64_t integer(size_t i) const;
    double real(size_t i) const;
    std::string text(size_t i) const;
};

// A SQLite connection used from many threads: every statement runs under one mutex, and only through prepared
// statements with bound parameters. WAL mode and a busy time-out let the admin command line work on the same file
// while the service runs.
class Database {
  public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool open(const std::filesystem::path& file, std::string& error);

    // Runs one statement; returns every row it yields. Throws std::runtime_error on a SQLite failure.
    std::vector<DbRow> query(std::string_view sql, const std::vector<DbValue>& params = {});
    std::optional<DbRow> query_one(std::string_view sql, const std::vector<DbValue>& params = {});
    // Runs one statement and returns the number of changed rows.
    int64_t execute(std::string_view sql, const std::vector<DbValue>& params = {});
    int64_t last_insert_id();

    // Runs `body` inside one immediate transaction under the connection's mutex.
    template <typename F>
    auto transaction(F&& body) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        execute("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                execute("COMMIT");
            } else {
                auto result = body();
                execute("COMMIT");
                return result;
            }
        } catch (...) {
            try {
                execute("ROLLBACK");
            } catch (...) {
            }
            throw;
        }
    }

  private:
    sqlite3* db_ = nullptr;
    std::recursive_mutex mutex_;
};

}  // namespace nimbrel::devservice
