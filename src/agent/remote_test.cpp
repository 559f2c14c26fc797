/*
 * Carries out one remote measurement command: gate, test, history row, report. The row is stored
 * before reporting because the report's end callback needs its id. The gate stays held until the
 * function returns, and a refused command posts no events.
 */
#include "agent/remote_test.h"

#include <mutex>

#include "agent/measurement_history.h"
#include "agent/result_reporter.h"
#include "agent/test_gate.h"
#include "api/api_client.h"
#include "core/event_queue.h"

namespace nimbrel::agent {

void run_remote_test(const nlohmann::ordered_json& command_id, TestGate& gate, core::EventQueue& msgs,
                     api::ApiClient& api, ResultReporter& reporter,
                     const std::function<std::optional<nlohmann::ordered_json>()>& run_test,
                     const RemoteHistory& history) {
    // `try_lock` answers a busy agent's command at once instead of letting it wait.
    if (gate.is_testing.load() || !gate.test_lock.try_lock()) {
        api.agent_command_status(command_id, "failed", "Агент уже выполняет замер");
        return;
    }
    std::lock_guard held(gate.test_lock, std::adopt_lock);
    msgs.put(core::RemoteTestEvent{true});
    std::optional<nlohmann::ordered_json> result;
    try {
        result = run_test();
    } catch (...) {
        // An exception counts as no result, so the run is still recorded and answered as failed.
        result.reset();
    }
    std::optional<long long> row;
    if (history.store && history.describe) {
        history::Record record = history.describe(result);
        record.source = "remote";
        row = history.store->add(record);
    }
    if (result) {
        ResultReporter::ReportEnd on_end;
        if (row)
            on_end = [store = history.store, id = *row](std::optional<bool> monitoring, std::optional<bool> saved) {
                store->set_acceptance(id, monitoring, saved);
            };
        reporter.report_result(*result, command_id, std::move(on_end));
    } else {
        api.agent_command_status(command_id, "failed", "Замер не выполнен");
    }
    msgs.put(core::RemoteTestEvent{false});
}

}  // namespace nimbrel::agent
