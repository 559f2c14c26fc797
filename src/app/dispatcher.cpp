/*
 * Carries events from the queue to the parts of the window that show them or act on them. Each
 * poll takes a limited batch, passes it through tick coalescing and hands the events on one by
 * one; the type of an event picks the `react` overload. Worker threads only post events, while
 * widgets are touched here, so polling belongs on the user-interface thread. A failure in one
 * handler is logged and the rest of the batch still runs.
 */
#include "dispatcher.h"

#include <QLabel>

#include "agent_app.h"
#include "core/crash_log.h"
#include "core/event_queue.h"
#include "core/format.h"
#include "journal.h"
#include "labels.h"
#include "overview.h"
#include "run_control.h"
#include "server_list.h"
#include "shell.h"
#include "sign_in.h"
#include "speed_display.h"
#include "speed_graph.h"
#include "test_page.h"
#include "theme_manager.h"
#include "theme_switch.h"
#include "update_dialog.h"
#include "update_flow.h"

namespace nimbrel::app {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// The handlers of these five kinds use the test page without a null check and rely on `_handle` to
// drop the event when there is no page. A new handler that touches the page must have its kind
// listed here or check for itself, as the remote test handler does.
bool Dispatcher::is_test_progress(std::string_view kind) {
    return kind == "tick" || kind == "phase" || kind == "phase_done" || kind == "ping" || kind == "status";
}

// Every phase other than "download" gets the upload word, so a new phase name would need its own
// case.
QString Dispatcher::phase_word(const std::string& phase) {
    return phase == "download" ? QStringLiteral("ЗАГРУЗКА") : QStringLiteral("ОТДАЧА");
}

void Dispatcher::poll_ui() {
    std::vector<core::Event> batch;
    try {
        batch = app_.msgs.take(core::EventQueue::POLL_BATCH);
    } catch (...) {
        // `batch` stays empty after a failure, so the loop below does nothing and the next poll
        // tries again.
        app_._log_error("poll_ui");
    }
    for (const core::Event& event : core::coalesce_ticks(std::move(batch)))
        _handle(event);
}

void Dispatcher::_handle(const core::Event& event) {
    // Taken before the `try` so that the `catch` can name the event: a failing tick is logged as
    // "handle:tick".
    const std::string_view kind = core::event_kind(event);
    try {
        if (is_test_progress(kind)) {
            // Run control hears of progress even when there is no test page to draw it on.
            app_.run->on_progress();
            if (!app_.test_page()) return;
        }
        // The overload is chosen at compile time, so an event type that no `react` accepts breaks
        // the build instead of being lost at run time.
        std::visit([this](const auto& e) { react(e); }, event);
    } catch (...) {
        app_._log_error(std::string("handle:") + std::string(kind));
    }
}

// ---- measurement ----

void Dispatcher::react(const core::StatusEvent& e) {
    app_.test_page()->set_status(q(e.text));
}

void Dispatcher::react(const core::TickEvent& e) {
    // A remote measurement's ticks leave the gauge alone; only the user's own run animates it.
    if (!app_.gate.is_testing.load()) return;
    screens::TestPage* page = app_.test_page();
    const QString word = phase_word(e.phase);
    page->gauge->animate_to(e.speed);
    page->gauge->set_phase(word);
    page->graph->add(e.speed);
    // One `arg` call with three texts replaces all the markers in a single pass, so a "%1" inside
    // an inserted text would not be replaced in turn. The seconds are rounded to whole ones: 7.6
    // is shown as 8.
    page->set_status(QStringLiteral("%1  ·  %2  ·  %3 с")
                         .arg(word, q(core::format_bytes(e.total)), QString::number(e.elapsed, 'f', 0)));
}

void Dispatcher::react(const core::PhaseEvent& e) {
    screens::TestPage* page = app_.test_page();
    page->gauge->set_phase(phase_word(e.phase));
    // The graph starts empty for each phase, otherwise the upload curve would continue the
    // download one.
    page->graph->clear();
}

void Dispatcher::react(const core::PhaseDoneEvent& e) {
    // `at` throws for a missing label, which `_handle` logs, where `[]` would insert a null
    // pointer. A speed of 94.37 is shown as "94.4".
    app_.test_page()->metric_labels.at(e.phase == "download" ? "dl" : "ul")->setText(QString::number(e.speed, 'f', 1));
}

void Dispatcher::react(const core::PingEvent& e) {
    screens::TestPage* page = app_.test_page();
    page->metric_labels.at("ping")->setText(q(core::format_ms(e.ping)));
    page->metric_labels.at("jitter")->setText(QString::number(e.jitter, 'f', 1));
}

void Dispatcher::react(const core::ErrorEvent& e) {
    // The journal is not told here, unlike for the two events below, which end a measurement.
    app_.run->on_error(e.message);
}

void Dispatcher::react(const core::ResultEvent& e) {
    app_.run->on_result(e.result);
    // The run's record was written before this event was posted.
    app_.journal->on_measurement_end();
}

void Dispatcher::react(const core::TestFailedEvent& e) {
    app_.run->on_test_failed(e.message);
    app_.journal->on_measurement_end();
}

void Dispatcher::react(const core::RemoteTestEvent& e) {
    screens::TestPage* page = app_.test_page();
    if (!page) return;
    if (e.running)
        page->set_status(QStringLiteral("Удалённый замер по расписанию…"));
    else
        page->set_status(QStringLiteral("Готов к запуску"), app_.p().text_dim);
    // The start of a remote run only changes the status line; the journal is told once the run is
    // over.
    if (!e.running) app_.journal->on_measurement_end();
}

void Dispatcher::react(const core::ReportStatusEvent& e) {
    app_.run->on_report_status(e.monitoring_saved, e.history_saved, e.detail, e.monitoring_queued, e.attempted);
}

// ---- servers ----

void Dispatcher::react(const core::ServersEvent& e) {
    app_.servers->apply_servers(e.servers);
}

void Dispatcher::react(const core::ServersErrorEvent&) {
    app_.servers->on_servers_error();
}

void Dispatcher::react(const core::ServerPingsEvent& e) {
    app_.servers->on_server_pings(e.server);
}

// ---- sign-in and account ----

void Dispatcher::react(const core::AuthOkEvent&) {
    app_.sign_in->on_auth_ok();
}

void Dispatcher::react(const core::AuthErrorEvent& e) {
    app_.sign_in->on_auth_error(e.message);
}

void Dispatcher::react(const core::OverviewEvent& e) {
    // Stored before it is applied, so code reached from `apply_overview` that reads the window's
    // copy already finds the new one.
    app_.overview = e.overview;
    app_.account_overview->apply_overview(e.overview);
}

void Dispatcher::react(const core::OverviewErrorEvent& e) {
    // The stored overview is left as it was, so the last good answer survives a failed refresh.
    app_.account_overview->on_overview_error(e.message);
}

void Dispatcher::react(const core::JournalEvent& e) {
    app_.journal->apply(e.load);
}

void Dispatcher::react(const core::OverviewRefreshEvent&) {
    // Events are handled later than they are posted, so the shell may be gone by now; the refresh
    // is then dropped.
    if (screens::Shell* shell = app_.shell()) shell->refresh_account();
}

void Dispatcher::react(const core::SessionExpiredEvent&) {
    // Only informs the user; nothing is cleared and the screen does not change here.
    app_.toast(QStringLiteral("Сессия истекла"), QStringLiteral("Войдите в личный кабинет заново."), "info");
}

// ---- updates ----

void Dispatcher::react(const core::UpdateCheckEvent& e) {
    // `manual` travels with the answer because a check the user asked for must also report that
    // nothing is new.
    app_.updates->apply_update_check(e.answer, e.manual);
}

void Dispatcher::react(const core::UpdateProgressEvent& e) {
    app_.updates->on_progress(e);
}

void Dispatcher::react(const core::UpdateDownloadedEvent& e) {
    app_.updates->on_downloaded(e);
}

// ---- theme ----

void Dispatcher::react(const core::SystemThemeEvent& e) {
    app_.theme->on_system_theme(e.dark, e.asked);
}

}  // namespace nimbrel::app
