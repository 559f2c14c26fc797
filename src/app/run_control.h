// A measurement the user starts: one at a time (shared with remote measurements through the test gate), the
// page's running and idle states, stopping, and the last-result card.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/phase_failures.h"

class QTimer;

namespace nimbrel::core {
class CrashLog;
class EventQueue;
}  // namespace nimbrel::core
namespace nimbrel::engine {
class SpeedTestEngine;
}
namespace nimbrel::agent {
struct TestGate;
class LastResult;
class MeasurementHistory;
class ResultReporter;
}  // namespace nimbrel::agent
namespace nimbrel::ui {
class ThemeManager;
}
namespace nimbrel::screens {
class TestPage;
}

namespace nimbrel::app {

class BackgroundThreads;
class ServerList;
using Json = nlohmann::ordered_json;

struct RunControlDeps {
    agent::TestGate& gate;
    engine::SpeedTestEngine& engine;
    core::EventQueue& msgs;
    ServerList& servers;
    agent::LastResult& last_result;
    agent::ResultReporter& reporter;
    BackgroundThreads& threads;
    ui::ThemeManager& tm;
    std::function<screens::TestPage*()> page;
    std::function<void(const QString& title, const QString& message, const std::string& kind)> toast;
    core::CrashLog* crash_log = nullptr;           // the library's own words for a phase that moved nothing
    agent::MeasurementHistory* history = nullptr;  // where each run is kept
};

struct LastReport {
    bool monitoring_saved = false;
    bool history_saved = false;
    std::string detail;
    bool monitoring_queued = false;
    bool attempted = true;
};

class RunControl : public QObject {
    Q_OBJECT

  public:
    explicit RunControl(RunControlDeps deps);
    ~RunControl() override;

    void start_test();
    void _test_worker(const std::optional<Json>& server);
    void cancel_test();
    void finish_test_ui();
    void _render_last_result();

    // Dispatcher reactions that belong to run control.
    void on_result(Json res);
    void on_error(const std::string& message);
    void on_test_failed(const std::string& message);
    void on_report_status(bool monitoring_saved, bool history_saved, const std::string& detail,
                          bool monitoring_queued = false, bool attempted = true);
    // Any progress event of the running measurement.
    void on_progress();

    bool is_testing() const;
    bool manual_lock() const { return manual_lock_; }
    bool worker_alive() const { return worker_alive_.load(); }
    const LastReport& last_report() const { return last_report_; }
    std::atomic<bool> cancel_requested{false};

    // "%d.%m %H:%M" of the local time.
    static std::string time_text_now();

  private:
    void apply_metrics(const Json& res);

    RunControlDeps d_;
    bool manual_lock_ = false;
    LastReport last_report_;
    // The worker of the previous run may still be leaving the engine after its error event ended the run on the
    // page; a new run waits for it, because the engine runs one measurement at a time.
    std::atomic<bool> worker_alive_{false};
    QTimer* deferred_start_;
    // Why each phase of the last finished run failed; written by its worker before the result event, read by
    // the result reaction, which warns when a phase moved nothing.
    std::mutex failures_lock_;
    engine::RunFailures last_failures_;
    std::optional<long long> last_row_;  // the history row of the latest run, under failures_lock_
    // What the latest run moved, both phases with their warm-ups, and its result's stamp; under failures_lock_.
    uint64_t last_traffic_ = 0;
    std::optional<long long> last_traffic_stamp_;
    // Worker end events (result or test_failed) still to come; one that arrives for an earlier run once a new
    // run has started must not end the new one.
    int pending_ends_ = 0;
};

}  // namespace nimbrel::app
