// Hooks the agent daemon into the window: remote measurements on the shared engine and test gate, the
// service's quit reaching the user-interface thread, and a tick length tests can shorten.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "engine/phase_failures.h"

namespace nimbrel::core {
class Config;
class EventQueue;
}  // namespace nimbrel::core
namespace nimbrel::api {
class ApiClient;
}
namespace nimbrel::engine {
class SpeedTestEngine;
}
namespace nimbrel::update {
class UpdateManager;
}
namespace nimbrel::agent {
class AgentDaemon;
class MeasurementHistory;
class ResultReporter;
struct TestGate;
}  // namespace nimbrel::agent

namespace nimbrel::app {

class BackgroundThreads;

struct DaemonDeps {
    core::Config& cfg;
    api::ApiClient& api;
    update::UpdateManager* updater;
    core::EventQueue& msgs;
    agent::TestGate& gate;
    agent::ResultReporter& reporter;
    engine::SpeedTestEngine& engine;
    BackgroundThreads& threads;
    std::chrono::milliseconds tick;
    // Called on the daemon thread; must hand the quit over to the user-interface thread.
    std::function<void()> quit_app;
    agent::MeasurementHistory* history;  // where remote measurements are kept; may be null
};

class DaemonWiring {
  public:
    explicit DaemonWiring(DaemonDeps deps);
    ~DaemonWiring();

    // A second start does nothing; without an agent token the loop idles (update checks only).
    void start_daemon();
    void stop();
    // After a logout: stop, and let a later binding start a new loop.
    void reset();
    bool daemon_started() const;
    agent::AgentDaemon& daemon() { return *daemon_; }

  private:
    DaemonDeps d_;
    // One remote run at a time (the test gate), so one set of phase figures serves them all.
    engine::RunFailures remote_failures_;
    std::unique_ptr<agent::AgentDaemon> daemon_;
};

}  // namespace nimbrel::app
