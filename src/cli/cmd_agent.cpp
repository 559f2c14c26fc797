// The agent without a window: the daemon, remote measurements and reports, one log line per action.
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent/agent_daemon.h"
#include "agent/last_result.h"
#include "agent/measurement_history.h"
#include "agent/remote_test.h"
#include "agent/result_reporter.h"
#include "agent/system_info.h"
#include "agent/test_gate.h"
#include "api/answer_field.h"
#include "api/api_client.h"
#include "api/reply.h"
#include "cli/cli.h"
#include "core/config.h"
#include "core/constants.h"
#include "core/crash_log.h"
#include "core/event_queue.h"
#include "core/format.h"
#include "engine/speed_test_engine.h"
#include "update/update_manager.h"

namespace nimbrel::cli {

namespace {

// Runs the agent in the foreground until a signal or the service's quit request ends it. Work on
// other threads puts events into one queue, which the main loop drains about every 100 ms into log
// lines, while hooks write to the same log directly. Remote measurements run on detached threads
// that borrow cmd_agent's locals, so shutdown has a fixed order: stop and join the daemon, cancel
// and wait out the measurements, let the reporter go idle, then drain the queue once more.
std::atomic<bool> g_stop{false};
// Only sets the flag, because a signal handler may not lock, allocate or write to a stream. The
// main loop sees the flag on its next pass and does the actual shutdown.
extern "C" void on_stop_signal(int) {
    g_stop = true;
}

class LineLog {
  public:
    LineLog(Session& s) : s_(s) {}
    void operator()(std::string line) {
        // A description's closing line break is not part of the line (the filter would show it as U+FFFD).
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        // Held for the whole line, since the main loop and the hooks may log from different
        // threads and their pieces would otherwise mix. The flush that follows makes each line
        // visible at once, even when the output is a pipe.
        std::lock_guard lock(mu_);
        s_.out << core::local_time_text("%Y-%m-%d %H:%M:%S") << ' ' << s_.safe(line) << std::endl;
    }

  private:
    Session& s_;
    std::mutex mu_;
};

// Event types without a branch here produce no line. A report with monitoring queued but not
// saved, history saved and no detail reads "report: monitoring queued, history saved".
void describe(const core::Event& event, LineLog& log) {
    if (auto* r = std::get_if<core::ReportStatusEvent>(&event)) {
        log(std::string("report: monitoring ") +
            (r->monitoring_saved ? "saved" : (r->monitoring_queued ? "queued" : "not saved")) + ", history " +
            (r->history_saved ? "saved" : "not saved") + (r->detail.empty() ? "" : " (" + r->detail + ")"));
    } else if (auto* t = std::get_if<core::RemoteTestEvent>(&event)) {
        log(t->running ? "remote test: started" : "remote test: ended");
    } else if (auto* p = std::get_if<core::PhaseDoneEvent>(&event)) {
        log("phase " + p->phase + ": " + core::format_speed(p->speed));
    } else if (auto* pg = std::get_if<core::PingEvent>(&event)) {
        log("ping " + core::format_ms(pg->ping) + " ms, jitter " + core::format_ms(pg->jitter) + " ms");
    } else if (auto* e = std::get_if<core::ErrorEvent>(&event)) {
        log("remote test: " + e->message);
    } else if (auto* u = std::get_if<core::UpdateCheckEvent>(&event)) {
        // A check without an answer stays silent; an answer that lacks a version is still
        // announced, with "?" in its place.
        if (u->answer)
            log("update available: " +
                api::server_text(api::answer_text(api::answer_object(*u->answer, "latest"), "version").value_or("?")));
    }
}

}  // namespace

int cmd_agent(Session& s, const std::vector<std::string>& args) {
    std::string error;
    auto opts = parse_options(args, {{"--tick-ms", true}}, error);
    if (!opts) {
        s.err << "nimbrel-cli agent: " << error << '\n';
        return EXIT_USAGE;
    }
    std::chrono::milliseconds tick = agent::TICK_PAUSE;
    if (opts->count("--tick-ms")) {
        try {
            tick = std::chrono::milliseconds(std::stoi(opts->at("--tick-ms")));
        } catch (...) {
            // Text such as "abc" and numbers too large for an int both throw in stoi. The -1 falls
            // below the minimum of 10, so they get the same usage message as a number out of
            // range.
            tick = std::chrono::milliseconds(-1);
        }
        if (tick.count() < 10 || tick.count() > 60000) {
            s.err << "nimbrel-cli agent: --tick-ms ожидает число от 10 до 60000\n";
            return EXIT_USAGE;
        }
    }
    core::Config& cfg = s.config();
    if (cfg.get_string("agent_token").empty()) {
        s.err << "nimbrel-cli agent: устройство не привязано; выполните nimbrel-cli login --email E или bind --key K\n";
        return EXIT_FAILED;
    }

    // Declared before the objects whose callbacks hold a reference to it, so it is destroyed after
    // them.
    LineLog log(s);
    core::EventQueue msgs;
    core::CrashLog crash(cfg.dir() / std::string(CRASH_LOG));
    // A long-running service: what ends it abruptly must leave a trace where the window's failures go.
    core::log_terminations(crash.path());
    api::ApiClient& api = s.api();
    engine::SpeedTestEngine engine(&cfg, &msgs);
    update::UpdateManager updater(cfg, std::string(CHANNEL), std::string(APP_VERSION),
                                  [&log](const std::string& line) { log("update: " + line); });
    agent::TestGate gate;
    agent::LastResult last_result;
    agent::ResultReporter reporter(cfg, api, msgs, last_result, /*is_agent=*/true, &crash);
    reporter.log = [&log](const std::string& line) { log(line); };

    agent::MeasurementHistory history(cfg, &crash);
    // One remote run at a time (the test gate), so one set of phase figures serves them all.
    engine::RunFailures remote_failures;
    std::atomic<bool> quit{false};
    std::atomic<int> remote_running{0};
    agent::AgentDaemon::Hooks hooks;
    hooks.run_remote_test = [&](const agent::Json& id) {
        // Counted before the thread exists: if the thread counted itself, shutdown could read 0
        // while a measurement was about to start and let the locals go.
        ++remote_running;
        // The id is copied because the hook's argument may be gone before the thread reads it.
        // Everything else is captured by reference and stays alive through the wait on
        // remote_running.
        std::thread([&, id] {
            agent::run_remote_test(id, gate, msgs, api, reporter,
                                   [&] { return engine.run_test(std::nullopt, std::nullopt, false, &remote_failures); },
                                   {&history, [&](const std::optional<agent::Json>& result) {
                                        return agent::measurement_record(
                                            result, engine.loaded_latency(), engine.connected_path(), remote_failures,
                                            "remote", engine._cancelled.load(), "Замер не выполнен");
                                    }});
            // Must stay the last step that touches captured state, since cmd_agent may return as
            // soon as the count reaches 0.
            --remote_running;
        }).detach();
    };
    hooks.quit_app = [&] { quit = true; };
    hooks.system_info = [] { return agent::system_info(); };
    hooks.log = [&log](const std::string& line) { log(line); };
    hooks.after_heartbeat = [&reporter] { reporter.send_outbox(); };
    // The window program must never replace this one; the system's packages update it.
    hooks.remote_update = false;
    // The duration the daemon asks for is ignored: with --tick-ms 50 each pause through this hook
    // is given 50 ms. It waits on the daemon's stop flag rather than in a plain sleep.
    hooks.sleep = [tick](agent::StopFlag& flag, std::chrono::milliseconds) { return flag.wait_for(tick); };
    agent::AgentDaemon daemon(cfg, api, &updater, msgs, hooks);

    // Installed before the daemon starts, so a stop request that arrives during start-up still
    // goes through the orderly shutdown below.
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
    log(std::string("agent ") + std::string(APP_VERSION) + " started for " + cfg.get_string("user_email", "") +
        " (agent " + cfg.get_string("agent_id") + ")");
    daemon.start_daemon();
    // What the service sends reaches this loop only as log lines; a line that cannot be made is left out, it
    // never ends the agent.
    auto describe_safely = [&log](const core::Event& event) {
        try {
            describe(event, log);
        } catch (...) {
            log("agent: an event could not be logged: " + core::describe_current_exception());
        }
    };
    while (!g_stop && !quit) {
        for (const auto& event : msgs.take())
            describe_safely(event);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    log(quit ? "agent: quit requested by the service" : "agent: stopping");
    daemon.stop();
    daemon.join();
    // Remote measurements borrow everything above; they end soon after the cancel.
    while (remote_running > 0) {
        // Repeated on each pass, because a measurement that is counted but has not yet entered the
        // engine could miss a single cancel.
        engine.cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Comes after the measurements have ended, as they are handed this reporter and could still
    // give it work. The drain after it logs events that arrived since the loop's last pass.
    reporter.wait_idle();
    for (const auto& event : msgs.take())
        describe_safely(event);
    return EXIT_OK;
}

}  // namespace nimbrel::cli
