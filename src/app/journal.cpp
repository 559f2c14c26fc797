/*
 * Reads the local history on a worker and shows it on the journal page. start_load numbers each
 * load, the worker leaves its result in ready_ under mu_ and posts a JournalEvent with that
 * number, and apply takes the result out when the numbers match. The event carries no records, so
 * a superseded load finds nothing of its own to show.
 */
#include "journal.h"

#include <QString>

#include "background_threads.h"
#include "core/config.h"
#include "core/crash_log.h"
#include "core/event_queue.h"
#include "core/format.h"
#include "history/store.h"
#include "journal_page.h"

namespace nimbrel::app {

Journal::Journal(JournalDeps deps) : d_(std::move(deps)) {}

std::optional<std::vector<history::Record>> Journal::read(core::Config& cfg, core::CrashLog* crash_log,
                                                          std::string* error) {
    auto store = history::open_configured(cfg, crash_log, error);
    if (!store) return std::nullopt;
    return store->list({.since = std::nullopt, .limit = LOAD_LIMIT}, error);
}

void Journal::start_load() {
    // Has no lock, so start_load must run on the same thread as apply; the worker gets the number
    // by value.
    const uint64_t load = ++last_started_;
    d_.threads.fetch_then_post(
        d_.msgs,
        [this, load]() -> core::Event {
            Result result{load, std::nullopt, {}};
            result.records = read(d_.cfg, d_.crash_log, &result.error);
            std::lock_guard lock(mu_);
            // A newer load may have ended first (and may be shown already); only the newest is kept.
            if (load > newest_kept_) {
                newest_kept_ = load;
                ready_ = std::move(result);
            }
            return core::JournalEvent{load};
        },
        core::JournalEvent{load});
}

void Journal::on_measurement_end() {
    if (d_.page() && d_.page_visible && d_.page_visible()) start_load();
}

void Journal::apply(uint64_t load) {
    std::optional<Result> result;
    {
        std::lock_guard lock(mu_);
        // If loads 1 and 2 both end before event 1 is handled, ready_ holds 2: event 1 returns
        // here and event 2 shows the rows.
        if (!ready_ || ready_->load != load) {
            // A worker that failed before it kept anything: say so, unless a newer load is still coming.
            if (load == last_started_ && !ready_)
                if (screens::JournalPage* page = d_.page())
                    page->set_status(QStringLiteral("Не удалось прочитать журнал"));
            return;
        }
        result = std::move(ready_);
        // A moved-from optional still counts as full; without the reset, a later failed load would
        // not reach the message above.
        ready_.reset();
    }
    screens::JournalPage* page = d_.page();
    if (!page) return;
    if (!result->records) {
        page->set_status(QStringLiteral("Не удалось прочитать журнал: ") + QString::fromStdString(result->error));
        return;
    }
    page->set_records(std::move(*result->records));
    page->set_status(QStringLiteral("Обновлено ") + QString::fromStdString(core::local_time_text("%H:%M")));
}

}  // namespace nimbrel::app
