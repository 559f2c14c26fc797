#include "agent/outbox.h"

#include <exception>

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

}  // namespace

bool report_may_pass(int status) {
    // 404 too: a monitoring endpoint missing for a while (a deployment, a proxy's error page) is no verdict on
    // the report. 408 and 425 ask the client to try again.
    return status == 0 || status == 404 || status == 408 || status == 425 || status == 429 ||
           (status >= 500 && status <= 599);
}

Outbox::Outbox(fs::path path, core::CrashLog* crash_log, std::function<int64_t()> now)
    : path_(std::move(path)), crash_log_(crash_log), now_(std::move(now)) {
    if (!now_) now_ = [] { return static_cast<int64_t>(core::now_ts()); };
    load();
}

void Outbox::crash(std::string_view text) const {
    if (crash_log_) crash_log_->log_error(CRASH_TAG, text);
}

void Outbox::load() {
    std::lock_guard lock(mu_);
    std::error_code ec;
    if (!fs::exists(path_, ec)) return;
    const Json file = core::read_json(path_, Json(nullptr));
    const auto list = file.is_object() ? file.find("entries") : file.end();
    if (!file.is_object() || list == file.end() || !list->is_array()) {
        // Keep the damaged file for a look later; the box starts empty rather than failing the agent.
        fs::path aside = path_;
        aside += ".corrupt-" + std::to_string(now_());
        fs::rename(path_, aside, ec);
        crash(ec ? "cannot read " + path_.filename().string() + " and cannot move it aside: " + ec.message()
                 : "cannot read " + path_.filename().string() + "; moved aside to " + aside.filename().string());
        return;
    }
    size_t skipped = 0;
    for (const auto& item : *list) {
        auto payload = item.is_object() ? item.find("payload") : item.end();
        if (payload == item.end() || !payload->is_object()) {
            ++skipped;
            continue;
        }
        const Json queued = item.value("queued_at", Json(nullptr));
        const Json account = item.value("account", Json(nullptr));
        // A time past the signed range would wrap to a date long gone; it counts as unreadable, like a text.
        const bool readable = queued.is_number_integer() &&
                              (!queued.is_number_unsigned() || queued.get<uint64_t>() <= uint64_t{INT64_MAX});
        entries_.push_back({next_seq_++, readable ? queued.get<int64_t>() : now_(), std::move(*payload),
                            account.is_string() ? account.get<std::string>() : std::string()});
    }
    if (skipped) crash("skipped " + std::to_string(skipped) + " unreadable entr" + (skipped == 1 ? "y" : "ies"));
    const size_t before = entries_.size();
    prune_locked();
    if (skipped || entries_.size() != before) save_locked();
}

void Outbox::drop_front_locked(size_t count, std::string_view why) {
    std::string text = "dropped " + std::to_string(count) + " queued monitoring report" + (count == 1 ? "" : "s") +
                       " (" + std::string(why) + "):";
    for (size_t i = 0; i < count; ++i) {
        text += "\n  " + describe(entries_.front());
        entries_.pop_front();
    }
    crash(text);
}

void Outbox::prune_locked() {
    const int64_t now = now_();
    size_t aged = 0;
    // Entries are in queueing order, so the aged ones are at the front. Compared without subtracting a stored time,
    // which a damaged file can make as large or as small as an integer goes.
    while (aged < entries_.size() && entries_[aged].queued_at < now - MAX_AGE_SECONDS)
        ++aged;
    if (aged) drop_front_locked(aged, "older than 7 days");
    if (entries_.size() > MAX_ENTRIES)
        drop_front_locked(entries_.size() - MAX_ENTRIES, "over the limit of " + std::to_string(MAX_ENTRIES));
}

bool Outbox::save_locked() {
    Json list = Json::array();
    for (const auto& e : entries_)
        list.push_back(Json{{"queued_at", e.queued_at}, {"account", e.account}, {"payload", e.payload}});
    try {
        core::atomic_write_json(path_, Json{{"entries", std::move(list)}});
        return true;
    } catch (const std::exception& e) {
        crash(e.what());
        return false;
    }
}

bool Outbox::append(const Json& payload, const std::string& account) {
    std::lock_guard lock(mu_);
    entries_.push_back({next_seq_++, now_(), payload, account});
    prune_locked();
    return save_locked();
}

Outbox::Queued Outbox::append_claimed(const Json& payload, const std::string& account) {
    std::lock_guard lock(mu_);
    const uint64_t seq = next_seq_++;
    entries_.push_back({seq, now_(), payload, account, true});
    prune_locked();
    return {seq, save_locked()};
}

void Outbox::release(uint64_t seq) {
    std::lock_guard lock(mu_);
    for (auto& e : entries_)
        if (e.seq == seq) e.claimed = false;
}

std::vector<Outbox::Entry> Outbox::oldest(size_t n) {
    std::lock_guard lock(mu_);
    const size_t before = entries_.size();
    prune_locked();
    if (entries_.size() != before) save_locked();
    std::vector<Entry> out;
    for (const auto& e : entries_) {
        if (out.size() >= n) break;
        if (!e.claimed) out.push_back(e);
    }
    return out;
}

bool Outbox::remove(uint64_t seq) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->seq != seq) continue;
        entries_.erase(it);
        save_locked();
        return true;
    }
    return false;
}

bool Outbox::drop(uint64_t seq, std::string_view reason) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->seq != seq) continue;
        crash("dropped a queued monitoring report (" + std::string(reason) + "): " + describe(*it));
        entries_.erase(it);
        save_locked();
        return true;
    }
    return false;
}

size_t Outbox::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace nimbrel::agent
