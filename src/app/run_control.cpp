/*
 * Runs one user measurement at a time and keeps the test page in step with it. start_test takes
 * the gate's lock, marks the run and starts a worker; _test_worker runs the engine, keeps the
 * record and posts an end event, which is handled by on_result or on_test_failed. Both go through
 * finish_test_ui, which frees the lock. on_result then hands the result to the reporter, and
 * on_report_status later puts the saving outcome on the last-result card. Of this object's own
 * fields the worker writes only worker_alive_ and those under failures_lock_.
 */
#include "run_control.h"

#include <QLabel>
#include <QTimer>

#include "aa_button.h"
#include "agent/last_result.h"
#include "agent/measurement_history.h"
#include "agent/result_reporter.h"
#include "agent/test_gate.h"
#include "background_threads.h"
#include "core/crash_log.h"
#include "core/event_queue.h"
#include "core/format.h"
#include "engine/speed_test_engine.h"
#include "labels.h"
#include "server_list.h"
#include "speed_display.h"
#include "speed_graph.h"
#include "test_page.h"
#include "theme_manager.h"

namespace nimbrel::app {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A missing key or a value that does not convert reads as 0.0, so a partial result still fills the
// card and the metrics.
double number(const Json& res, const char* key) {
    auto it = res.find(key);
    return it == res.end() ? 0.0 : core::to_number(*it).value_or(0.0);
}

QString one_decimal(double v) {
    return QString::number(v, 'f', 1);
}

}  // namespace

// Each wait for an old worker is one 50 ms shot: on timeout start_test repeats all its checks and
// arms the timer again if the worker is still alive.
RunControl::RunControl(RunControlDeps deps) : d_(std::move(deps)), deferred_start_(new QTimer(this)) {
    deferred_start_->setSingleShot(true);
    deferred_start_->setInterval(50);
    connect(deferred_start_, &QTimer::timeout, this, [this] { start_test(); });
}

RunControl::~RunControl() = default;

bool RunControl::is_testing() const {
    return d_.gate.is_testing.load();
}

std::string RunControl::time_text_now() {
    return core::local_time_text("%d.%m %H:%M");
}

void RunControl::start_test() {
    if (is_testing()) return;
    // is_testing turns false when the page ends a run, worker_alive_ only once the thread has left
    // _test_worker. A start pressed between the two is put off, not refused.
    if (worker_alive_.load()) {
        deferred_start_->start();
        return;
    }
    // try_lock because waiting here would freeze the window until the holder finished. From here
    // on an early return has to unlock and clear manual_lock_, as the empty-list branch does.
    if (!d_.gate.test_lock.try_lock()) {
        d_.toast(QStringLiteral("Идёт фоновый замер"), QStringLiteral("Дождитесь завершения удалённого теста."),
                 "info");
        return;
    }
    manual_lock_ = true;
    if (d_.servers.empty()) {
        d_.gate.test_lock.unlock();
        manual_lock_ = false;
        d_.servers.load_servers_async();
        d_.toast(QStringLiteral("Серверы загружаются"), QStringLiteral("Через пару секунд попробуйте снова."), "info");
        return;
    }
    // The manual choice wins over the automatic one; with neither set, the engine is called
    // without a server. The worker gets its own copy, so a later choice in the menu does not
    // change the running measurement.
    std::optional<Json> server =
        d_.servers.selected_server_attr ? d_.servers.selected_server_attr : d_.servers.auto_server;
    d_.gate.is_testing = true;
    // Cleared before the worker starts, which could otherwise see the previous run's stop and skip
    // this measurement.
    cancel_requested = false;

    if (screens::TestPage* page = d_.page()) {
        const ui::Palette& p = d_.tm.palette();
        page->btn_start->configure({.text = QStringLiteral("ТЕСТ ИДЁТ…"), .state = std::string("disabled")});
        page->show_cancel(true);
        for (auto& [key, label] : page->metric_labels)
            label->setText(QStringLiteral("—"));
        page->graph->clear();
        page->gauge->start();
        page->gauge->set_phase(QStringLiteral("ПОИСК СЕРВЕРА…"));
        page->set_status(QStringLiteral("Подготовка…"), p.text_dim);
    }
    ++pending_ends_;
    // Set before the thread starts: set afterwards, it could overwrite the false of a worker that
    // ended quickly, and later starts would be deferred without end.
    worker_alive_ = true;
    d_.threads.start([this, server] {
        _test_worker(server);
        worker_alive_ = false;
    });
}

// Worker thread: no widget is touched here, the page hears of the run through the queue.
// Exceptions become a TestFailedEvent because pending_ends_ expects an end event for each started
// run.
void RunControl::_test_worker(const std::optional<Json>& server) {
    try {
        // A stop pressed before the run began: the engine clears its stop flags when a run begins, so it would
        // not see this one.
        std::optional<Json> res;
        engine::RunFailures failures;
        if (!cancel_requested.load()) res = d_.engine.run_test(server, std::nullopt, false, &failures);
        // Kept here, off the user-interface thread, before the screen hears of the run.
        std::optional<long long> row;
        // Failed and cancelled runs are recorded too, with res empty. Without a history, row stays
        // empty and on_result has nothing to mark as accepted.
        if (d_.history)
            row = d_.history->add(agent::measurement_record(res, d_.engine.loaded_latency(), d_.engine.connected_path(),
                                                            failures, "user", cancel_requested.load(),
                                                            "Замер не выполнен", server));
        {
            // Filled before the end event is posted, so on_result finds this run's figures. The
            // traffic is summed before failures is moved away, and the stamp is reset first so
            // that a run without an integer timestamp does not inherit the previous one.
            std::lock_guard lock(failures_lock_);
            last_traffic_ = failures.download.bytes + failures.upload.bytes;
            last_traffic_stamp_.reset();
            if (res) {
                auto ts = res->find("timestamp");
                if (ts != res->end() && ts->is_number_integer()) last_traffic_stamp_ = ts->get<long long>();
            }
            last_failures_ = std::move(failures);
            last_row_ = row;
        }
        if (res) {
            d_.msgs.put(core::ResultEvent{*res});
        } else {
            d_.msgs.put(core::TestFailedEvent{cancel_requested.load() ? "Замер отменён" : "Замер не выполнен"});
        }
    } catch (const std::exception& e) {
        d_.msgs.put(core::TestFailedEvent{core::describe_exception(e)});
    } catch (...) {
        d_.msgs.put(core::TestFailedEvent{"unknown failure"});
    }
}

void RunControl::cancel_test() {
    if (!is_testing()) return;
    // Set before the engine is told, so a worker that has not reached run_test yet skips the run.
    // The page stays in its running state until an end or error event resets it.
    cancel_requested = true;
    d_.engine.cancel();
}

void RunControl::on_progress() {
    // A stop that reached the engine just before the run cleared its flags would be lost; every progress event
    // of a stopped run repeats it until the run ends.
    if (is_testing() && cancel_requested.load()) d_.engine.cancel();
}

// Can run twice for one measurement, from on_error and then from the worker's end event;
// manual_lock_ keeps the second call from unlocking again. The lock is freed even when there is no
// page.
void RunControl::finish_test_ui() {
    d_.gate.is_testing = false;
    if (manual_lock_) {
        // Taken on this thread by start_test; a lock held by a remote measurement is never released here.
        d_.gate.test_lock.unlock();
        manual_lock_ = false;
    }
    screens::TestPage* page = d_.page();
    if (!page) return;
    page->btn_start->configure({.text = QStringLiteral("НАЧАТЬ ТЕСТ"), .state = std::string("normal")});
    page->show_cancel(false);
    page->set_status_color(d_.tm.palette().text_dim);
    page->gauge->stop();
}

// Redraws the whole card from stored state, so it serves both the arrival of a result and the
// later arrival of its report.
void RunControl::_render_last_result() {
    screens::TestPage* page = d_.page();
    const Json res = d_.last_result.get();
    if (!page || !res.is_object() || res.empty()) return;
    const ui::Palette& p = d_.tm.palette();
    auto tt = res.find("time_text");
    page->lbl_last_time->setText(tt != res.end() && tt->is_string() ? q(tt->get<std::string>())
                                                                    : QStringLiteral("сегодня"));
    page->lbl_last_values->setText(q(core::format_speed(number(res, "dl")) + " ↓    " +
                                     core::format_speed(number(res, "ul")) + " ↑    ·    ping " +
                                     core::format_ms(number(res, "ping")) + " мс"));
    // The engine keeps the figures of its latest run only; they belong to this result when the stamps agree.
    engine::LoadedLatency load = d_.engine.loaded_latency();
    auto ts = res.find("timestamp");
    bool same_run = ts != res.end() && ts->is_number_integer() && ts->get<long long>() == load.timestamp;
    std::string foot = same_run ? engine::loaded_latency_line(load) : std::string();
    {
        // The data the test cost, beside the latency: a run that moved nothing has nothing to say here.
        std::lock_guard lock(failures_lock_);
        // With 90,000,000 bytes down and 30,000,000 up, 120,000,000 goes to format_bytes and
        // follows the latency line, if there is one. A result whose stamp differs from the latest
        // run's shows no traffic.
        const bool traffic_of_this_run = ts != res.end() && ts->is_number_integer() && last_traffic_stamp_ &&
                                         *last_traffic_stamp_ == ts->get<long long>();
        if (traffic_of_this_run && last_traffic_ > 0)
            foot += (foot.empty() ? "" : "   ·   ") + std::string("Трафик: ") + core::format_bytes(last_traffic_);
    }
    page->lbl_last_loaded->setText(q(foot));
    engine::ConnectedPath path = d_.engine.connected_path();
    bool same_path = ts != res.end() && ts->is_number_integer() && ts->get<long long>() == path.timestamp;
    page->lbl_last_family->setText(same_path ? q(engine::connected_path_line(path)) : QString());
    QString state;
    ui::Color color;
    // The first match wins: a result saved in both places shows the account line, and a queued one
    // shows the queue even when a detail is present.
    if (last_report_.history_saved) {
        state = QStringLiteral("✓ сохранён в личном кабинете"), color = p.success;
    } else if (last_report_.monitoring_saved) {
        state = QStringLiteral("✓ отправлен в мониторинг"), color = p.success;
    } else if (last_report_.monitoring_queued) {
        state = QStringLiteral("— в очереди на отправку"), color = p.warning;
    } else if (!last_report_.detail.empty()) {
        state = q("не сохранён: " + core::utf8_prefix(last_report_.detail, 52)), color = p.danger;
    } else if (!last_report_.attempted) {
        // Nowhere to save to is no failure.
        state = QStringLiteral("— не сохранён"), color = p.muted;
    } else {
        state = QStringLiteral("— не сохранён"), color = p.danger;
    }
    page->lbl_last_state->setText(state);
    screens::set_label_color(page->lbl_last_state, color);
}

// The page must provide all four labels, since at() throws on a missing key.
void RunControl::apply_metrics(const Json& res) {
    screens::TestPage* page = d_.page();
    if (!page) return;
    page->metric_labels.at("dl")->setText(one_decimal(number(res, "dl")));
    page->metric_labels.at("ul")->setText(one_decimal(number(res, "ul")));
    page->metric_labels.at("ping")->setText(q(core::format_ms(number(res, "ping"))));
    page->metric_labels.at("jitter")->setText(one_decimal(number(res, "jitter")));
    page->gauge->set_value(number(res, "dl"), true);
    page->gauge->set_phase(QStringLiteral("ЗАВЕРШЕНО"));
    page->set_status(
        q(core::format_speed(number(res, "dl")) + " ↓    " + core::format_speed(number(res, "ul")) + " ↑"));
}

void RunControl::on_result(Json res) {
    // Suppose on_error ends run 1 on the page while its end event is still to come: the count
    // stays 1, and run 2 raises it to 2. Run 1's late event lowers it to 1 and is dropped; run 2's
    // lowers it to 0 and is handled.
    if (pending_ends_ > 0 && --pending_ends_ > 0) return;
    // Added before the replace, because _render_last_result reads the time from last_result.
    res["time_text"] = time_text_now();
    d_.last_result.replace(res);
    // Keeps the previous run's saving outcome off this result's card until on_report_status brings
    // the new one.
    last_report_ = {};
    _render_last_result();
    finish_test_ui();
    apply_metrics(res);
    engine::RunFailures failures;
    std::optional<long long> row;
    {
        std::lock_guard lock(failures_lock_);
        failures = last_failures_;
        row = last_row_;
    }
    agent::ResultReporter::ReportEnd on_end;
    if (row && d_.history)
        on_end = [history = d_.history, id = *row](std::optional<bool> monitoring, std::optional<bool> saved) {
            history->set_acceptance(id, monitoring, saved);
        };
    d_.reporter.report_result(res, std::nullopt, std::move(on_end));
    // 0.0 is a true result for a server that moved nothing; the warning says why in the user's words, the crash
    // log keeps the library's.
    for (const auto& [phase, phase_failures] : failures.phases()) {
        const engine::TransferFailure* f = phase_failures->nothing_moved_failure();
        if (!f) continue;
        d_.toast(QStringLiteral("Замер без данных"), q(*phase_failures->nothing_moved(phase)), "warning");
        if (d_.crash_log)
            d_.crash_log->log_error("test:" + phase,
                                    std::string(engine::failure_code_name(f->code)) + ": " + f->detail);
    }
}

// Leaves pending_ends_ alone, because the worker's own end event is still counted there.
void RunControl::on_error(const std::string& message) {
    finish_test_ui();
    // Comes after finish_test_ui, which sets the status to the dim colour and would hide the error
    // colour.
    if (screens::TestPage* page = d_.page()) page->set_status(q(message), d_.tm.palette().danger);
    d_.toast(QStringLiteral("Ошибка замера"), q(message), "error");
}

void RunControl::on_test_failed(const std::string& message) {
    // Same count as in on_result: a late failure of an earlier run must not end the current one.
    if (pending_ends_ > 0 && --pending_ends_ > 0) return;
    finish_test_ui();
    if (screens::TestPage* page = d_.page())
        page->set_status(q(core::utf8_prefix(message, 120)), d_.tm.palette().danger);
}

void RunControl::on_report_status(bool monitoring_saved, bool history_saved, const std::string& detail,
                                  bool monitoring_queued, bool attempted) {
    // Stored first, since the redraw takes the state line from last_report_.
    last_report_ = {monitoring_saved, history_saved, detail, monitoring_queued, attempted};
    _render_last_result();
    if (history_saved) {
        d_.toast(QStringLiteral("Результат сохранён"), QStringLiteral("Замер добавлен в историю личного кабинета."),
                 "success");
    } else if (monitoring_saved) {
        d_.toast(QStringLiteral("Отправлен в мониторинг"),
                 QStringLiteral("История ЛК недоступна, данные устройства обновлены."), "info");
    } else if (!attempted) {
        d_.toast(QStringLiteral("Замер завершён"),
                 QStringLiteral("Войдите в аккаунт, чтобы сохранять историю замеров."), "info");
    } else {
        d_.toast(QStringLiteral("Не удалось сохранить"), QStringLiteral("Проверьте подключение и авторизацию."),
                 "error");
    }
}

}  // namespace nimbrel::app
