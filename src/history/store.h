// The local history file: one SQLite database in WAL mode that the window, the headless agent and the command
// line write at once. Failures are values; nothing here throws.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/record.h"

struct sqlite3;

namespace nimbrel::core {
class Config;
class CrashLog;
}  // namespace nimbrel::core

namespace nimbrel::history {

inline constexpr const char* HISTORY_FILE = "history.sqlite";
inline constexpr int SCHEMA_VERSION = 2;
inline constexpr int DEFAULT_KEEP_DAYS = 365;
inline constexpr long long MAX_ROWS = 100000;

// history.sqlite in the application-data folder.
std::filesystem::path default_path();

struct OpenOptions {
    long long now = 0;  // unix seconds; retention counts back from here
    long long keep_days = DEFAULT_KEEP_DAYS;
    long long max_rows = MAX_ROWS;
    core::CrashLog* crash_log = nullptr;  // where a file set aside is told; may be null
};

struct Query {
    std::optional<long long> since;  // unix seconds, inclusive
    std::optional<long long> limit;  // the newest N of those
};

class Store {
  public:
    // Opens or creates the file and drops rows past retention. A file that cannot be used (not a database, a
    // newer schema than this build knows, unreadable) is set aside as "<name>.corrupt-<now>" with its -wal and
    // -shm files and a new one started. Null with `error` set when even that fails.
    static std::unique_ptr<Store> open(const std::filesystem::path& file, const OpenOptions& options,
                                       std::string* error);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The new row's id; nullopt with `error` set when it was not written.
    std::optional<long long> add(const Record& record, std::string* error);
    bool set_acceptance(long long id, std::optional<bool> monitoring, std::optional<bool> history, std::string* error);
    // Oldest first.
    std::optional<std::vector<Record>> list(const Query& query, std::string* error);

    const std::filesystem::path& path() const { return path_; }

  private:
    Store(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
    sqlite3* db_;
    std::filesystem::path path_;
};

// The history file of the settings' data folder, opened now with the retention they set (`history_days`).
std::unique_ptr<Store> open_configured(const core::Config& cfg, core::CrashLog* crash_log, std::string* error);

}  // namespace nimbrel::history
