// The agent's background loop: heartbeats, command polling and the six-hourly update check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/stop_flag.h"

namespace nimbrel::core {
class Config;
class EventQueue;
}  // namespace nimbrel::core
namespace nimbrel::api {
class ApiClient;
}
namespace nimbrel::update {
class UpdateManager;
}

namespace nimbrel::agent {

using Json = nlohmann::ordered_json;

inline constexpr int HEARTBEAT_TICKS = 30;
inline constexpr int POLL_TICKS = 15;
inline constexpr int64_t UPDATE_CHECK_SECONDS = 21600;
inline constexpr int64_t UPDATE_RETRY_SECONDS = 600;
inline constexpr std::chrono::milliseconds TICK_PAUSE{2000};
inline constexpr const char* REMOTE_UPDATE_FILE = "NimbrelAgent.exe";

// Decodes a command's `params`: an object stays, a text holding a JSON object is decoded, anything else is {}.
Json command_params(const Json& command);

class AgentDaemon {
  public:
    struct Hooks {
        // Starts a remote measurement for the command id; must return at once.
        std::function<void(const Json& command_id)> run_remote_test;
        // Ends the application; may be called from the daemon thread.
        std::function<void()> quit_app;
        std::function<Json()> system_info;
        std::function<int64_t()> now;
        // Pauses between ticks; returns true when the stop flag cut the pause short.
        std::function<bool(StopFlag&, std::chrono::milliseconds)> sleep;
        std::function<void(const std::string&)> log;
        // Runs on the daemon thread after each successful heartbeat (sends the outbox of unsent reports).
        std::function<void()> after_heartbeat;
        // False for a program that the system's packages update (the headless agent): a remote "update" is
        // refused and nothing is installed.
        bool remote_update = true;
    };

    // The answer to a remote "update" where remote updates are refused.
    static constexpr const char* REMOTE_UPDATE_REFUSED =
        "Агент без окна не обновляется удалённо: его обновляют пакеты системы";
    static constexpr const char* UPDATE_BUSY = "Обновление уже скачивается";

    AgentDaemon(core::Config& cfg, api::ApiClient& api, update::UpdateManager* updater, core::EventQueue& msgs,
                Hooks hooks);
    ~AgentDaemon();

    // Starts the loop unless one runs; a loop that was asked to stop never runs beside a new one.
    void start_daemon();
    // Sets `daemon_stop`: the loop ends at its next tick (a pause in progress is cut short).
    void stop();
    // After a logout: stop, and let a later binding start a new loop.
    void reset();
    bool daemon_started() const { return started_.load(); }
    // Waits for the loop thread and a remote update's download to end (tests and the headless agent's shutdown).
    void join();
    // True while a remote update downloads or installs.
    bool updating() const { return updating_.load(); }

    // Per-loop counters, exposed so one tick can be driven directly.
    struct LoopState {
        int heartbeat = 0;
        int poll = 0;
        // The first tick checks; then six hours after a successful check, ten minutes after a failed one.
        int64_t next_update_check = 0;
    };
    void tick(LoopState& state);
    void _handle_command(const Json& command);

  private:
    void _daemon_loop(uint64_t generation);
    // Downloads and installs on a worker of its own, one at a time, so heartbeats and polls go on meanwhile.
    void start_update(const Json& id, const Json& params);
    void run_update(const Json& id, const Json& release);
    bool should_run(uint64_t generation) const;
    void log(const std::string& line) const;

    core::Config& cfg_;
    api::ApiClient& api_;
    update::UpdateManager* updater_;
    core::EventQueue& msgs_;
    Hooks hooks_;
    StopFlag daemon_stop_;
    std::atomic<bool> started_{false};
    std::atomic<uint64_t> generation_{0};
    std::mutex thread_mu_;
    std::thread thread_;
    std::vector<std::thread> retired_;  // stopped loops still finishing their last call
    std::atomic<bool> updating_{false};
    std::thread update_thread_;  // guarded by thread_mu_
};

}  // namespace nimbrel::agent
