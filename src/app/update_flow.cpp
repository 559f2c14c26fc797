/*
 * Runs update checks and downloads on worker threads and turns the events they post into texts on
 * the updates page, toasts and calls on the update dialog. A check's answer comes back through
 * apply_update_check, which keeps an offered update in the window's update_info; the page and the
 * dialog are both filled from there. A download is known by its id, so an event is accepted only
 * while that id is the current one. The workers hold references to the updater and the event queue
 * but not to this object, so those two must outlive them.
 */
#include "update_flow.h"

#include <QLabel>
#include <QTimer>
#include <filesystem>

#include "aa_button.h"
#include "api/answer_field.h"
#include "background_threads.h"
#include "core/config.h"
#include "core/constants.h"
#include "core/event_queue.h"
#include "labels.h"
#include "release_text.h"
#include "theme_manager.h"
#include "update/update_manager.h"
#include "update_dialog.h"
#include "updates_page.h"

namespace nimbrel::app {

namespace {

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Paths cross the event queue as UTF-8, whatever the system's narrow encoding.
std::string path_text(const std::filesystem::path& path) {
    // The bytes are copied one for one from char8_t to char; text_path does the reverse when the
    // dialog hands the path back for installing.
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::filesystem::path text_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

// The timer's parent is read from d_, not from the moved deps; this works because d_ is declared
// before startup_timer_ and so is initialised first.
UpdateFlow::UpdateFlow(UpdateFlowDeps deps) : d_(std::move(deps)), startup_timer_(new QTimer(d_.window)) {
    startup_timer_->setSingleShot(true);
    startup_timer_->setInterval(STARTUP_CHECK_MS);
    QObject::connect(startup_timer_, &QTimer::timeout, d_.window, [this] { check_updates(false); });
}

// Does not wait for the worker: it raises the stop flag, which the worker shares and can still
// read after this object is gone. The dialog's link is cut first because its slot captures this.
UpdateFlow::~UpdateFlow() {
    QObject::disconnect(dialog_gone_);
    if (download_) download_->stop->store(true);
}

QWidget* UpdateFlow::_page_updates(QWidget* host) {
    auto* page = new screens::UpdatesPage(
        host, d_.tm, {d_.is_agent ? qs(APP_TITLE) : qs(APP_CLIENT_TITLE), qs(APP_VERSION), qs(CHANNEL)},
        {.check_updates = [this] { check_updates(true); }, .open_update_dialog = [this] { open_update_dialog(); }});
    page_ = page;
    // A rebuilt page (theme switch) shows what is already known instead of waiting for a check that opening
    // the page no longer starts.
    if (d_.update_info) show_answer(*d_.update_info, false, false);
    return page;
}

screens::UpdatesPage* UpdateFlow::page() const {
    return page_.data();
}

void UpdateFlow::schedule_startup_check() {
    startup_timer_->start();
}

void UpdateFlow::on_page_shown() {
    if (!d_.update_info) check_updates(false);
}

void UpdateFlow::check_updates(bool manual) {
    // Only a manual check shows the page as busy; apply_update_check clears that state after
    // either kind.
    if (manual && page_) page_->set_checking(true);
    update::UpdateManager& updater = d_.updater;
    // The last argument is an event without an answer, which apply_update_check reports as an
    // unreachable server.
    d_.threads.fetch_then_post(
        d_.msgs,
        [&updater, manual] {
            return core::UpdateCheckEvent{updater.check(/*force=*/true), manual};
        },
        core::UpdateCheckEvent{std::nullopt, manual});
}

void UpdateFlow::apply_update_check(const std::optional<Json>& answer, bool manual) {
    // Without a page the answer is dropped whole and update_info stays as it was, so on_page_shown
    // still checks if nothing had been offered before.
    if (!page_) return;
    page_->set_checking(false);
    // is_object() comes first because value() throws on any other JSON type. Only a boolean true
    // counts as success: a missing key, 1 or "true" all end here. An update offered earlier stays
    // in update_info after such a failure.
    if (!answer || !answer->is_object() || answer->value("success", Json(false)) != Json(true)) {
        page_->set_status(QStringLiteral("Сервер обновлений недоступен. Повторите позже."), d_.tm.palette().muted);
        if (manual && d_.toast)
            d_.toast(QStringLiteral("Нет связи"), QStringLiteral("Не удалось проверить обновления."), "error");
        return;
    }
    const bool needs = api::answer_flag(*answer, "needs_update");
    // An answer without an update clears an earlier offer, so a rebuilt page or the dialog cannot
    // bring it back.
    d_.update_info = needs ? answer : std::nullopt;
    show_answer(*answer, manual, true);
}

// Fills the page from an answer. Both callers make sure that page_ is set, since it is used here
// unchecked. With announce false, as for a rebuilt page, only the texts and the button change: no
// toast and no dialog.
void UpdateFlow::show_answer(const Json& answer, bool manual, bool announce) {
    screens::UpdatesPage* page = page_.data();
    const ui::Palette& p = d_.tm.palette();
    const Json& release = api::answer_object(answer, "latest");
    const bool needs = api::answer_flag(answer, "needs_update");
    if (needs && !release.empty()) {
        const QString version = screens::release_field(release, "version");
        page->update_title->setText(QStringLiteral("Доступна версия ") + version);
        page->update_meta->setText(_update_meta(release));
        const QString notes = screens::release_field(release, "notes");
        page->_set_notes(notes.isEmpty() ? QStringLiteral("Описание изменений не указано.") : notes);
        page->btn_download->set_state("normal");
        page->set_status(QStringLiteral("Нажмите «Скачать и установить»."), p.muted);
        if (!announce) return;
        if (manual) {
            open_update_dialog();
        } else if (version != announced_version_) {
            // Several silent checks (start-up, the page, the daemon) may answer about the same release: it is
            // announced once per run; a manual check still opens the dialog every time.
            announced_version_ = version;
            if (d_.toast)
                d_.toast(QStringLiteral("Доступно обновление"),
                         QStringLiteral("Версия %1 уже опубликована.").arg(version), "info");
        }
        return;
    }
    page->update_title->setText(QStringLiteral("Установлена последняя версия"));
    page->update_meta->setText(QStringLiteral("Версия %1 · проверено только что").arg(qs(APP_VERSION)));
    page->_set_notes(QStringLiteral("Обновлений нет. Вы используете актуальную версию."));
    page->btn_download->set_state("disabled");
    page->set_status(QStringLiteral("Проверка завершена."), p.success);
    if (announce && manual && d_.toast)
        d_.toast(QStringLiteral("Обновлений нет"), QStringLiteral("Установлена версия %1.").arg(qs(APP_VERSION)),
                 "success");
}

QString UpdateFlow::_update_meta(const Json& release) {
    return screens::join_facts({QStringLiteral("Версия ") + screens::release_field(release, "version"),
                                screens::release_date(release), screens::release_size(release),
                                screens::release_mandatory(release) ? QStringLiteral("обязательное") : QString()});
}

void UpdateFlow::_set_notes(const QString& text) {
    if (page_) page_->_set_notes(text);
}

void UpdateFlow::open_update_dialog() {
    // With no release to show, a manual check is started instead; if its answer names one,
    // show_answer calls this method again and the dialog opens then.
    if (!d_.update_info || api::answer_object(*d_.update_info, "latest").empty()) {
        check_updates(true);
        return;
    }
    if (screens::UpdateDialog* open = _update_ref()) {
        open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    // Copied, because a later check may replace or clear update_info while the dialog is open and
    // its download hook still needs this release.
    const Json release = api::answer_object(*d_.update_info, "latest");
    screens::UpdateDialogHooks hooks;
    hooks.start_download = [this, release] { start_download(release); };
    hooks.dismiss = [this](const std::string& version) { d_.cfg.set("dismissed_update", version); };
    hooks.install = [this](const std::string& path) { return d_.updater.install(text_path(path), "--updated"); };
    hooks.quit_app = [this] {
        if (d_.quit_app) d_.quit_app();
    };
    auto* dialog = new screens::UpdateDialog(d_.window, d_.tm, *d_.update_info, std::move(hooks));
    d_.update_dlg = dialog;
    // A closed dialog's download is abandoned, so a new dialog starts afresh instead of colliding with it.
    QObject::disconnect(dialog_gone_);
    // The previous link had to go first: an old dialog that is still closing would otherwise, once
    // destroyed, cancel the download of the new one.
    dialog_gone_ = QObject::connect(dialog, &QObject::destroyed, d_.window, [this] { cancel_download(); });
    dialog->show();
}

void UpdateFlow::cancel_download() {
    // The worker has its own share of the flag, so it still sees the stop after the reset below.
    // From then on current_download() is 0 and late events of that download match nothing.
    if (download_) download_->stop->store(true);
    download_.reset();
}

void UpdateFlow::on_progress(const core::UpdateProgressEvent& e) {
    if (!download_ || e.download != download_->id) return;
    if (screens::UpdateDialog* dialog = _update_ref()) dialog->set_progress(e.received, e.total);
}

void UpdateFlow::on_downloaded(const core::UpdateDownloadedEvent& e) {
    if (!download_ || e.download != download_->id) return;
    // Cleared before the dialog is told, so a retry started from download_finished does not meet
    // the finished download as a running one.
    download_.reset();
    if (screens::UpdateDialog* dialog = _update_ref())
        dialog->download_finished(e.path.empty() ? std::nullopt : std::optional<std::string>(e.path));
}

// The QPointer is null once the dialog is destroyed, and qobject_cast passes null through. A
// dialog that is closing but not yet deleted counts as absent, so open_update_dialog builds a new
// one.
screens::UpdateDialog* UpdateFlow::_update_ref() const {
    auto* dialog = qobject_cast<screens::UpdateDialog*>(d_.update_dlg.data());
    return dialog && !dialog->closing() ? dialog : nullptr;
}

void UpdateFlow::start_download(const Json& release) {
    update::UpdateManager& updater = d_.updater;
    core::EventQueue& msgs = d_.msgs;
    // An abandoned download still holds its partial file until it notices the stop; the new one waits for it.
    if (download_) download_->stop->store(true);
    // Downloads form a chain. If 1 is abandoned for 2 and 2 for 3, then 3 waits for 2, whose end
    // is signalled only after its own wait for 1, so no two of them write files at once.
    const std::shared_future<void> previous = last_done_;
    auto download = std::make_unique<Download>();
    // Incremented before use, so ids start at 1 and 0 stays free to mean "no download".
    download->id = ++downloads_started_;
    auto finished = std::make_shared<std::promise<void>>();
    download->done = finished->get_future().share();
    last_done_ = download->done;
    const uint64_t id = download->id;
    auto stop = download->stop;
    download_ = std::move(download);
    d_.threads.fetch_then_post(
        msgs,
        [&updater, &msgs, release, id, stop, finished, previous] {
            // Signals the end from a destructor, so every way out, an early return or an exception
            // included, releases the next download; otherwise it would wait forever.
            struct Done {
                std::shared_ptr<std::promise<void>> p;
                ~Done() { p->set_value(); }
            } done{finished};
            if (previous.valid()) previous.wait();
            // Checked after the wait, since the download may have been abandoned while it was
            // queued; it then ends without contacting the updater.
            if (stop->load()) return core::UpdateDownloadedEvent{std::string(), id};
            const auto file = updater.download(
                release,
                [&msgs, id](uint64_t got, uint64_t total) {
                    msgs.put(core::UpdateProgressEvent{static_cast<int64_t>(got), static_cast<int64_t>(total), id});
                },
                [stop] { return stop->load(); });
            return core::UpdateDownloadedEvent{file ? path_text(*file) : std::string(), id};
        },
        core::UpdateDownloadedEvent{std::string(), id});
}

}  // namespace nimbrel::app
