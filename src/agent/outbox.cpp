#include "agent/outbox.h"

#include <algorithm>
#include <exception>
#include <random>

#include "core/crash_log.h"
#include "core/files.h"
#include "core/format.h"

namespace nimbrel::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* CRASH_TAG = "outbox";

std::string describe(const Outbox::Entry& e) {
    return "measured at " + e.payload.value("timestamp", Outbox::Json(nullptr)).dump() + ", command " +
           e.payload.value("command_id", Outbox::Json(nullptr)).dump();
}

uint64_t random_u64() {
    static std::mutex mu;
    static std::mt19937_64 rng{[] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }()};
    std::lock_guard lock(mu);
    return rng();
}

constexpr const char* SENDER_INFIX = ".sender-";

bool is_sender_mark(const std::string& mark) {
    return mark.size() == 16 && std::all_of(mark.begin(), mark.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The lock sits on a separate file because the data file itself can be renamed aside while the
// lock is held.
fs::path lock_path(const fs::path& path) {
    fs::path p = path;
    p += ".lock";
    return p;
}

}  // namespace

bool report_may_pass(int status) {
    // 404 too: a monitoring endpoint missing for a while (a deployment, a proxy's error page) is no verdict on
    // the report. 408 and 425 ask the client to try again.
    return status == 0 || status == 404 || status == 408 || status == 425 || status == 429 ||
           (status >= 500 && status <= 599);
}

// Some statuses are in neither group: for 401 both functions return false, and the sender then
// keeps the report.
bool report_refused_for_good(int status) {
    return status == 400 || status == 410 || status == 413 || status == 414 || status == 415 || status == 422;
}

Outbox::Outbox(fs::path path, core::CrashLog* crash_log, std::function<int64_t()> now)
    : path_(std::move(path)), crash_log_(crash_log), now_(std::move(now)) {
    if (!now_) now_ = [] { return static_cast<int64_t>(core::now_ts()); };
    // Drawn from the system, not the shared generator, whose state a forked process would repeat.
    std::random_device rd;
    const uint64_t bits = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    char mark[17];
    std::snprintf(mark, sizeof mark, "%016llx", static_cast<unsigned long long>(bits));
    owner_ = mark;
    std::lock_guard guard(mu_);
    auto lock = refresh_locked();
    if (lock) {
        hold_sender_lock_locked();
        sweep_senders_locked();
    }
    const size_t before = entries_.size();
    prune_locked();
    if (entries_.size() != before) save_locked(lock.get());
}

Outbox::~Outbox() {
    std::lock_guard guard(mu_);
    if (!sender_lock_) return;
    std::error_code ec;
    fs::remove(sender_path(owner_), ec);
    sender_lock_.reset();
}

fs::path Outbox::sender_path(const std::string& mark) const {
    return path_.parent_path() / (path_.filename().string() + SENDER_INFIX + mark);
}

bool Outbox::hold_sender_lock_locked() {
    if (!sender_lock_) sender_lock_ = platform::FileLock::acquire(sender_path(owner_), std::chrono::milliseconds(0));
    return sender_lock_ != nullptr;
}

bool Outbox::sender_gone_locked(const std::string& mark) {
    // The mark names a file: only the form this program writes is looked up.
    if (!is_sender_mark(mark) || gone_senders_.count(mark)) return true;
    const fs::path file = sender_path(mark);
    auto probe = platform::FileLock::acquire(file, std::chrono::milliseconds(0));
    if (!probe) return false;  // held: its process lives (or the file cannot be tested, which counts the same)
    std::error_code ec;
    fs::remove(file, ec);
    gone_senders_.insert(mark);
    return true;
}

void Outbox::sweep_senders_locked() {
    // Marks of processes that ended without a claim left in the file are found nowhere else.
    const std::string prefix = path_.filename().string() + SENDER_INFIX;
    std::error_code ec;
    std::vector<std::string> marks;
    for (fs::directory_iterator it(path_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
            marks.push_back(name.substr(prefix.size()));
    }
    for (const auto& mark : marks)
        if (mark != owner_ && is_sender_mark(mark)) sender_gone_locked(mark);
}

void Outbox::crash(std::string_view text) const {
    if (crash_log_) crash_log_->log_error(CRASH_TAG, text);
}

uint64_t Outbox::new_seq() const {
    // Unique among every process's entries without asking them; kept below 2^53 so any JSON reader keeps it.
    for (;;) {
        const uint64_t seq = random_u64() & ((uint64_t{1} << 53) - 1);
        // Zero marks an entry without an identity, so it is never handed out.
        if (seq == 0) continue;
        if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.seq == seq; })) return seq;
    }
}

std::unique_ptr<platform::FileLock> Outbox::refresh_locked() {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    std::string error;
    auto lock = platform::FileLock::acquire(lock_path(path_), LOCK_WAIT, &error);
    if (!lock) {
        // Without the lock the file may be half-way through another process's change: work on what this
        // process knew, and save nothing until the lock can be had again.
        if (!lock_failing_) crash("cannot lock " + path_.filename().string() + " (" + error + "); changes wait");
        // Remembered so that a run of failed attempts logs one line; the next success resets it.
        lock_failing_ = true;
        return nullptr;
    }
    lock_failing_ = false;
    // Written back at once so that identities given during the reading are the same at the next
    // one and in other processes.
    if (read_file_locked()) save_locked(lock.get());
    return lock;
}

bool Outbox::read_file_locked() {
    entries_.clear();
    bool dirty = false;
    const core::JsonFile read = core::load_json(path_);
    if (read.state != core::JsonFile::State::MISSING) {
        const Json& file = read.object;
        const auto list = file.find("entries");
        if (list == file.end() || !list->is_array()) {
            // Keep the damaged file for a look later; the box starts empty rather than failing the agent.
            std::string error;
            const fs::path aside = core::set_aside(path_, now_(), /*move=*/true, &error);
            crash(aside.empty()
                      ? "cannot read " + path_.filename().string() + " and cannot move it aside: " + error
                      : "cannot read " + path_.filename().string() + "; moved aside to " + aside.filename().string());
        } else {
            size_t skipped = 0;
            for (const auto& item : *list) {
                auto payload = item.is_object() ? item.find("payload") : item.end();
                if (payload == item.end() || !payload->is_object()) {
                    ++skipped;
                    continue;
                }
                const Json queued = item.value("queued_at", Json(nullptr));
                const Json account = item.value("account", Json(nullptr));
                const Json id = item.value("id", Json(nullptr));
                const Json by = item.value("claimed_by", Json(nullptr));
                const Json until = item.value("claimed_until", Json(nullptr));
                Entry e;
                // Files of older builds carry no identity: one is given now and written back.
                e.seq = id.is_number_unsigned() && id.get<uint64_t>() != 0 ? id.get<uint64_t>() : 0;
                // A time past the signed range would wrap to a date long gone; it counts as unreadable, like a text.
                const bool readable = queued.is_number_integer() &&
                                      (!queued.is_number_unsigned() || queued.get<uint64_t>() <= uint64_t{INT64_MAX});
                e.queued_at = readable ? queued.get<int64_t>() : now_();
                e.payload = *payload;
                e.account = account.is_string() ? account.get<std::string>() : std::string();
                e.claimed_by = by.is_string() ? by.get<std::string>() : std::string();
                e.claimed_until = until.is_number_integer() ? until.get<int64_t>() : 0;
                if (unsaved_removed_.count(e.seq)) continue;
                entries_.push_back(std::move(e));
            }
            for (auto& e : entries_) {
                if (e.seq != 0) continue;
                e.seq = new_seq();
                dirty = true;
            }
            if (skipped) {
                crash("skipped " + std::to_string(skipped) + " unreadable entr" + (skipped == 1 ? "y" : "ies"));
                dirty = true;
            }
        }
    }
    for (const auto& added : unsaved_added_) {
        if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.seq == added.seq; })) {
            entries_.push_back(added);
            dirty = true;
        }
    }
    if (!unsaved_removed_.empty()) dirty = true;
    for (auto& e : entries_) {
        auto mine = own_claims_.find(e.seq);
        if (mine != own_claims_.end()) {
            e.claimed_by = owner_;
            e.claimed_until = mine->second;
        } else if (!e.claimed_by.empty() && e.claimed_by != owner_ && e.claimed_until >= now_() &&
                   sender_gone_locked(e.claimed_by)) {
            // Its sender was killed mid-sending (or the power went): the report is free now, not in 15 minutes.
            e.claimed_by.clear();
            e.claimed_until = 0;
            dirty = true;
        }
    }
    return dirty;
}

Outbox::Entry* Outbox::find_locked(uint64_t seq) {
    for (auto& e : entries_)
        if (e.seq == seq) return &e;
    return nullptr;
}

// Leaves entries_ itself to the caller. An entry that was never saved must leave unsaved_added_
// here, or the next reading would bring it back.
void Outbox::forget_locked(uint64_t seq) {
    own_claims_.erase(seq);
    std::erase_if(unsaved_added_, [&](const Entry& e) { return e.seq == seq; });
    unsaved_removed_.insert(seq);
}

bool Outbox::sending_elsewhere(const Entry& e) const {
    // The last second still counts: a claim until 1000 holds at 1000 and is free at 1001.
    return !e.claimed_by.empty() && e.claimed_by != owner_ && e.claimed_until >= now_();
}

bool Outbox::busy(const Entry& e) const {
    // This process's own claims have no time limit here: they keep an entry busy until it is
    // released or leaves the queue, even after 15 minutes.
    return own_claims_.count(e.seq) || sending_elsewhere(e);
}

void Outbox::drop_locked(const std::function<bool(size_t position, const Entry&)>& doomed, std::string_view why) {
    std::deque<Entry> kept;
    std::string listed;
    size_t count = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!doomed(i, entries_[i])) {
            kept.push_back(std::move(entries_[i]));
            continue;
        }
        listed += "\n  " + describe(entries_[i]);
        forget_locked(entries_[i].seq);
        ++count;
    }
    entries_ = std::move(kept);
    if (!count) return;
    crash("dropped " + std::to_string(count) + " queued monitoring report" + (count == 1 ? "" : "s") + " (" +
          std::string(why) + "):" + listed);
}

void Outbox::prune_locked() {
    // With now at 1000000 the limit is 395200: an entry queued at 395200 stays, one at 395199
    // goes. Claims are not looked at.
    const int64_t now = now_();
    // Aged entries sit at the front of a box this program wrote, but anywhere in one edited by hand or damaged; all
    // go. Compared without subtracting a stored time, which a damaged file can make as large or as small as an
    // integer goes.
    drop_locked([&](size_t, const Entry& e) { return e.queued_at < now - MAX_AGE_SECONDS; }, "older than 7 days");
    // New reports join at the back, so the front goes first: with 502 entries `over` is 2 and
    // positions 0 and 1 are dropped.
    if (entries_.size() > MAX_ENTRIES) {
        const size_t over = entries_.size() - MAX_ENTRIES;
        drop_locked([over](size_t position, const Entry&) { return position < over; },
                    "over the limit of " + std::to_string(MAX_ENTRIES));
    }
}

bool Outbox::save_locked(const platform::FileLock* lock) {
    if (!lock) return false;
    Json list = Json::array();
    for (const auto& e : entries_) {
        Json item{{"id", e.seq}, {"queued_at", e.queued_at}, {"account", e.account}};
        if (!e.claimed_by.empty()) {
            item["claimed_by"] = e.claimed_by;
            item["claimed_until"] = e.claimed_until;
        }
        item["payload"] = e.payload;
        list.push_back(std::move(item));
    }
    try {
        core::atomic_write_json(path_, Json{{"entries", std::move(list)}});
        unsaved_added_.clear();
        unsaved_removed_.clear();
        return true;
    } catch (const std::exception& e) {
        crash(e.what());
        return false;
    }
}

bool Outbox::append(const Json& payload, const std::string& account) {
    std::lock_guard guard(mu_);
    auto lock = refresh_locked();
    Entry e{new_seq(), now_(), payload, account, {}, 0};
    entries_.push_back(e);
    unsaved_added_.push_back(std::move(e));
    // Runs once the new entry is in both lists: with 500 waiting it makes 501, and the front one
    // goes.
    prune_locked();
    return save_locked(lock.get());
}

Outbox::Queued Outbox::append_claimed(const Json& payload, const std::string& account) {
    std::lock_guard guard(mu_);
    auto lock = refresh_locked();
    if (lock) hold_sender_lock_locked();
    const uint64_t seq = new_seq();
    const int64_t until = now_() + CLAIM_SECONDS;
    own_claims_[seq] = until;
    Entry e{seq, now_(), payload, account, owner_, until};
    entries_.push_back(e);
    unsaved_added_.push_back(std::move(e));
    prune_locked();
    return {seq, save_locked(lock.get())};
}

bool Outbox::claim(uint64_t seq) {
    std::lock_guard guard(mu_);
    auto lock = refresh_locked();
    Entry* e = find_locked(seq);
    if (!e || busy(*e)) return false;
    // An entry no save has written yet is this process's alone: no other can send it, whatever the disk does.
    const bool private_entry =
        std::any_of(unsaved_added_.begin(), unsaved_added_.end(), [&](const Entry& a) { return a.seq == seq; });
    // A claim others cannot see, or one that would not end with this process, lets two processes send the report.
    if (!private_entry && (!lock || !hold_sender_lock_locked())) return false;
    const int64_t until = now_() + CLAIM_SECONDS;
    own_claims_[seq] = until;
    e->claimed_by = owner_;
    e->claimed_until = until;
    if (save_locked(lock.get()) || private_entry) return true;
    own_claims_.erase(seq);
    e->claimed_by.clear();
    e->claimed_until = 0;
    return false;
}

void Outbox::release(uint64_t seq) {
    std::lock_guard guard(mu_);
    auto lock = refresh_locked();
    // Erased before anything can return, or later readings would lay the claim over the entry
    // again and keep it busy.
    own_claims_.erase(seq);
    Entry* e = find_locked(seq);
    if (!e || e->claimed_by != owner_) return;
    e->claimed_by.clear();
    e->claimed_until = 0;
    save_locked(lock.get());
}

std::vector<Outbox::Entry> Outbox::oldest(size_t n) {
    std::lock_guard guard(mu_);
    auto lock = refresh_locked();
    const size_t before = entries_.size();
    prune_locked();
    if (entries_.size() != before) save_locked(lock.get());
    std::vector<Entry> out;
    for (const auto& e : entries_) {
        if (out.size() >= n) break;
        // These are copies and nothing is claimed yet; the caller must claim each one before
        // sending it.
        if (!busy(e)) out.push_back(e);
    }
    return out;
}

bool Outbox::remove(uint64_t seq) {
    std::lock_guard guard(mu_);
    auto lock = refresh_locked();
    own_claims_.erase(seq);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->seq != seq) continue;
        forget_locked(seq);
        entries_.erase(it);
        // The result is true even when the save fails: unsaved_removed_ keeps the entry out of
        // later readings until a write succeeds.
        save_locked(lock.get());
        return true;
    }
    return false;
}

bool Outbox::drop(uint64_t seq, std::string_view reason) {
    std::lock_guard guard(mu_);
    auto lock = refresh_locked();
    own_claims_.erase(seq);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->seq != seq) continue;
        crash("dropped a queued monitoring report (" + std::string(reason) + "): " + describe(*it));
        forget_locked(seq);
        entries_.erase(it);
        save_locked(lock.get());
        return true;
    }
    return false;
}

size_t Outbox::size() {
    std::lock_guard guard(mu_);
    // Counts entries being sent as well, and aged ones not yet pruned.
    auto lock = refresh_locked();
    return entries_.size();
}

}  // namespace nimbrel::agent
