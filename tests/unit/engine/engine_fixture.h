// A clock the test advances itself and an engine whose workers are replaced by byte counts the test scripts,
// so phase arithmetic and run sequencing are checked without waiting and without a network.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_queue.h"
#include "engine/speed_test_engine.h"

namespace nimbrel::testing {

class FakeClock : public engine::Clock {
  public:
    double now() override { return t_; }
    void sleep(double seconds) override {
        t_ += seconds;
        ++sleeps;
        if (on_sleep) on_sleep(t_, seconds);
    }
    std::function<void(double now, double step)> on_sleep;
    int sleeps = 0;

  private:
    double t_ = 1000.0;
};

class ScriptedEngine : public engine::SpeedTestEngine {
  public:
    ScriptedEngine(core::Config* config, core::EventQueue* queue, std::shared_ptr<FakeClock> clock)
        : SpeedTestEngine(config, queue, clock), clock_(clock) {
        // Scripted phases move no data and take no real time: there is no loaded line to probe.
        set_load_probes(false);
        clock_->on_sleep = [this](double now, double step) {
            if (!state || state->stop) return;
            double mbps = rate ? rate(now - phase_start) : 0.0;
            state->counters[0] += static_cast<uint64_t>(mbps * 1e6 / 8 * step);
            if (on_phase_time) on_phase_time(now - phase_start);
        };
    }

    // Mbit/s delivered as a function of seconds since the phase started.
    std::function<double(double)> rate;
    std::function<void(double)> on_phase_time;
    std::shared_ptr<engine::PhaseState> state;
    double phase_start = 0;
    std::vector<std::pair<std::string, size_t>> started;  // (phase, worker count)

  protected:
    std::vector<engine::WorkerThread> _start_workers(const std::string& phase,
                                                     std::shared_ptr<engine::PhaseState> s) override {
        state = s;
        phase_start = clock_->now();
        started.emplace_back(phase, s->counters.size());
        return {};
    }

  private:
    std::shared_ptr<FakeClock> clock_;
};

inline std::vector<core::Event> drain(core::EventQueue& q) {
    return q.take(1000000);
}

}  // namespace nimbrel::testing
