/*
 * Runs one ordered measurement under the gate's lock; a refusal or failure is answered from here,
 * while a result goes to the reporter, which sends the command's outcome from its own thread.
 */
#include "agent/remote_test.h"

#include <mutex>

#include "agent/result_reporter.h"
#include "agent/test_gate.h"
#include "api/api_client.h"
#include "core/event_queue.h"

namespace nimbrel::agent {

void run_remote_test(const nlohmann::ordered_json& command_id, TestGate& gate, core::EventQueue& msgs,
                     api::ApiClient& api, ResultReporter& reporter,
                     const std::function<std::optional<nlohmann::ordered_json>()>& run_test) {
    if (gate.is_testing.load() || !gate.test_lock.try_lock()) {
        api.agent_command_status(command_id, "failed", "Агент уже выполняет замер");
        return;
    }
    // Takes over the mutex try_lock has locked, so it is unlocked on return.
    std::lock_guard held(gate.test_lock, std::adopt_lock);
    msgs.put(core::RemoteTestEvent{true});
    std::optional<nlohmann::ordered_json> result;
    try {
        result = run_test();
    } catch (...) {
        // An exception counts as no result, so the closing event still goes out.
        result.reset();
    }
    if (result) {
        reporter.report_result(*result, command_id);
    } else {
        api.agent_command_status(command_id, "failed", "Замер не выполнен");
    }
    msgs.put(core::RemoteTestEvent{false});
}

}  // namespace nimbrel::agent
