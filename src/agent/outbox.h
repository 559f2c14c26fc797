// Monitoring reports that could not be delivered yet, kept on disk until the service takes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace nimbrel::core {
class CrashLog;
}

namespace nimbrel::agent {

inline constexpr std::string_view OUTBOX_FILE = "outbox.json";

// Several processes of one user (the window agent and the headless one) share the file: each change is made
// under a lock file beside it ("outbox.json.lock"), on the entries as the file holds them then, so no process
// writes another's entries away; an entry being sent carries its sender's claim, so one process sends it.
class Outbox {
  public:
    using Json = nlohmann::ordered_json;

    static constexpr size_t MAX_ENTRIES = 500;
    static constexpr int64_t MAX_AGE_SECONDS = 7 * 24 * 3600;
    // A claim outlives any sending with its re-binding; a sender that lives but hangs leaves its entry to the
    // others after this long. One that died leaves it at once: its claims end with the lock it held while alive.
    static constexpr int64_t CLAIM_SECONDS = 15 * 60;
    static constexpr std::chrono::milliseconds LOCK_WAIT{10000};

    struct Entry {
        uint64_t seq = 0;  // identifies the entry in the file, for every process sharing it
        int64_t queued_at = 0;
        Json payload;
        // Whose account measured it ("email:…" or "key:" and a digest of the API key); empty when unknown, as
        // in files written before accounts were marked.
        std::string account;
        std::string claimed_by;  // the process sending it now; empty when none
        int64_t claimed_until = 0;
    };

    // Loads the file; one that cannot be read as an outbox is moved aside (crash-log line) and the box starts
    // empty. `now` gives Unix seconds.
    Outbox(std::filesystem::path path, core::CrashLog* crash_log, std::function<int64_t()> now = {});
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Appends and saves at once; the oldest entries beyond the bounds are dropped first. False when the file
    // could not be written (the entry stays queued in memory and goes out with the next successful save).
    bool append(const Json& payload, const std::string& account = "");
    // Queues a report before its first sending, so a quit during that sending loses nothing; the entry is
    // claimed by this process until `release`d (the first sending failed) or removed (it succeeded).
    struct Queued {
        uint64_t seq = 0;
        bool saved = false;  // on disk; otherwise only in memory until the next successful save
    };
    Queued append_claimed(const Json& payload, const std::string& account);
    // Claims an entry for sending by this process; false when it is gone, another process is sending it, or the
    // claim cannot be put on disk where the others would see it.
    bool claim(uint64_t seq);
    void release(uint64_t seq);
    // Up to `n` entries no process is sending, oldest first, after dropping those past their age.
    std::vector<Entry> oldest(size_t n);
    // Removes a delivered entry and saves.
    bool remove(uint64_t seq);
    // Removes an entry that can never be delivered, with a crash-log line naming it and the reason.
    bool drop(uint64_t seq, std::string_view reason);
    size_t size();
    const std::filesystem::path& path() const { return path_; }

  private:
    // Takes the lock file and reads the entries as the file holds them now, with this process's unsaved
    // changes laid over them. Null (entries as last known) when the lock cannot be had.
    std::unique_ptr<platform::FileLock> refresh_locked();
    // True when the file needs writing back (entries skipped or given their identity).
    bool read_file_locked();
    void prune_locked();
    // Drops (and logs) the entries `doomed` picks by their position in the queue.
    void drop_locked(const std::function<bool(size_t position, const Entry&)>& doomed, std::string_view why);
    // Saves when the lock is held; otherwise the changes wait in memory for the next save.
    bool save_locked(const platform::FileLock* lock);
    // The lock file this process holds while it lives ("outbox.json.sender-<mark>"); others test it to tell a
    // claim whose sender died. Taken under the file's lock, so no test can fall between its opening and locking.
    std::filesystem::path sender_path(const std::string& mark) const;
    bool hold_sender_lock_locked();
    // The process that made claims under `mark` has ended (or the mark is none this program makes).
    bool sender_gone_locked(const std::string& mark);
    void sweep_senders_locked();
    bool sending_elsewhere(const Entry& e) const;  // claimed by another live process
    bool busy(const Entry& e) const;               // being sent, here or elsewhere
    Entry* find_locked(uint64_t seq);
    void forget_locked(uint64_t seq);
    uint64_t new_seq() const;
    void crash(std::string_view text) const;

    std::filesystem::path path_;
    core::CrashLog* crash_log_;
    std::function<int64_t()> now_;
    std::string owner_;  // this process's claim mark
    mutable std::mutex mu_;
    std::deque<Entry> entries_;
    // Changes not on disk yet (a failed save or a lock not had): laid over the file at each reading.
    std::vector<Entry> unsaved_added_;
    std::set<uint64_t> unsaved_removed_;
    std::map<uint64_t, int64_t> own_claims_;  // entry → claimed until
    std::unique_ptr<platform::FileLock> sender_lock_;
    std::set<std::string> gone_senders_;  // marks are never reused, so an ended sender stays ended
    bool lock_failing_ = false;
};

// A report answer that may pass with time (no answer, 404, 408, 425, 429, 5xx) rather than one that will not.
bool report_may_pass(int status);
// The service's verdict on the report itself (400, 410, 413, 414, 415, 422): sending it again cannot help. Every
// other failure, an unexpected status included, keeps the report for a later try.
bool report_refused_for_good(int status);

}  // namespace nimbrel::agent
