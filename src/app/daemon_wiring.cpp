/*
 * Builds the agent daemon from a set of hooks and forwards start, stop and reset to it. The hooks
 * tie the daemon's loop to the window's shared objects: a remote measurement runs on a worker
 * thread, log lines go into the event queue, and each heartbeat is followed by sending the
 * reporter's outbox.
 */
#include "daemon_wiring.h"

#include "agent/agent_daemon.h"
#include "agent/measurement_history.h"
#include "agent/remote_test.h"
#include "agent/result_reporter.h"
#include "agent/system_info.h"
#include "background_threads.h"
#include "core/event_queue.h"
#include "core/format.h"
#include "engine/speed_test_engine.h"

namespace nimbrel::app {

// `deps` is moved from here, so the body reads `d_` only.
DaemonWiring::DaemonWiring(DaemonDeps deps) : d_(std::move(deps)) {
    agent::AgentDaemon::Hooks hooks;
    hooks.run_remote_test = [this](const agent::Json& id) {
        // `id` is captured by value because the worker can outlive the reference passed to the
        // hook.
        d_.threads.start([this, id] {
            agent::run_remote_test(
                id, d_.gate, d_.msgs, d_.api, d_.reporter,
                [this] { return d_.engine.run_test(std::nullopt, std::nullopt, false, &remote_failures_); },
                {d_.history, [this](const std::optional<agent::Json>& result) {
                     // Latency, path and the cancel flag are read from the shared engine when the
                     // record is built, so they fit `result` only if no other run has started on
                     // it since.
                     return agent::measurement_record(result, d_.engine.loaded_latency(), d_.engine.connected_path(),
                                                      remote_failures_, "remote", d_.engine._cancelled.load(),
                                                      "Замер не выполнен");
                 }});
        });
    };
    hooks.quit_app = [this] {
        if (d_.quit_app) d_.quit_app();
    };
    hooks.system_info = [] { return agent::system_info(); };
    hooks.now = [] { return static_cast<int64_t>(core::now_ts()); };
    const auto tick = d_.tick;
    // The interval the daemon asks for is ignored; each sleep waits on the stop flag for the
    // configured tick.
    hooks.sleep = [tick](agent::StopFlag& flag, std::chrono::milliseconds) { return flag.wait_for(tick); };
    hooks.log = [this](const std::string& line) { d_.msgs.put(core::LogEvent{line}); };
    hooks.after_heartbeat = [this] { d_.reporter.send_outbox(); };
    daemon_ = std::make_unique<agent::AgentDaemon>(d_.cfg, d_.api, d_.updater, d_.msgs, std::move(hooks));
}

// Defined here because the header only declares AgentDaemon, and `unique_ptr` needs the full type
// to delete it. `daemon_` is the last member, so it is destroyed before the references and figures
// its hooks use.
DaemonWiring::~DaemonWiring() = default;

void DaemonWiring::start_daemon() {
    daemon_->start_daemon();
}

void DaemonWiring::stop() {
    daemon_->stop();
}

void DaemonWiring::reset() {
    daemon_->reset();
}

bool DaemonWiring::daemon_started() const {
    return daemon_->daemon_started();
}

}  // namespace nimbrel::app
