// Monitoring reports that could not be delivered yet, kept on disk until the service takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::core {
class CrashLog;
}

namespace nimbrel::agent {

inline constexpr std::string_view OUTBOX_FILE = "outbox.json";

class Outbox {
  public:
    using Json = nlohmann::ordered_json;

    static constexpr size_t MAX_ENTRIES = 500;
    static constexpr int64_t MAX_AGE_SECONDS = 7 * 24 * 3600;

    struct Entry {
        uint64_t seq = 0;  // identifies the entry while the process runs; not stored
        int64_t queued_at = 0;
        Json payload;
        // Whose account measured it ("email:…" or "key:" and a digest of the API key); empty when unknown, as
        // in files written before accounts were marked.
        std::string account;
        bool claimed = false;  // being sent by its own report; not stored
    };

    // Loads the file; one that cannot be read as an outbox is moved aside (crash-log line) and the box starts
    // empty. `now` gives Unix seconds.
    Outbox(std::filesystem::path path, core::CrashLog* crash_log, std::function<int64_t()> now = {});

    // Appends and saves at once; the oldest entries beyond the bounds are dropped first. False when the file
    // could not be written (the entry stays queued in memory and goes out with the next successful save).
    bool append(const Json& payload, const std::string& account = "");
    // Queues a report before its first sending, so a quit during that sending loses nothing; the entry is left
    // out of `oldest` until `release`d (the first sending failed) or removed (it succeeded).
    struct Queued {
        uint64_t seq = 0;
        bool saved = false;  // on disk; otherwise only in memory until the next successful save
    };
    Queued append_claimed(const Json& payload, const std::string& account);
    void release(uint64_t seq);
    // Up to `n` unclaimed entries, oldest first, after dropping those past their age.
    std::vector<Entry> oldest(size_t n);
    // Removes a delivered entry and saves.
    bool remove(uint64_t seq);
    // Removes an entry that can never be delivered, with a crash-log line naming it and the reason.
    bool drop(uint64_t seq, std::string_view reason);
    size_t size() const;
    const std::filesystem::path& path() const { return path_; }

  private:
    void load();
    void prune_locked();
    void drop_front_locked(size_t count, std::string_view why);
    bool save_locked();
    void crash(std::string_view text) const;

    std::filesystem::path path_;
    core::CrashLog* crash_log_;
    std::function<int64_t()> now_;
    mutable std::mutex mu_;
    std::deque<Entry> entries_;
    uint64_t next_seq_ = 1;
};

// A report answer that may pass with time (no answer, 404, 408, 425, 429, 5xx) rather than one that will not.
bool report_may_pass(int status);
// The service's verdict on the report itself (400, 410, 413, 414, 415, 422): sending it again cannot help. Every
// other failure, an unexpected status included, keeps the report for a later try.
bool report_refused_for_good(int status);

}  // namespace nimbrel::agent
