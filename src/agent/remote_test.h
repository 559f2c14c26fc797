#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "history/record.h"

namespace nimbrel::core {
class EventQueue;
}
namespace nimbrel::api {
class ApiClient;
}

namespace nimbrel::agent {

struct TestGate;
class ResultReporter;
class MeasurementHistory;

// Where a remote measurement is kept locally: the store, and the run (its result or none) as a record.
struct RemoteHistory {
    MeasurementHistory* store = nullptr;
    std::function<history::Record(const std::optional<nlohmann::ordered_json>& result)> describe;
};

// A measurement ordered by the service: refused while another one runs, reported once with its command id. With
// `history`, the run is a record before it is reported, marked with what the report's destinations said.
void run_remote_test(const nlohmann::ordered_json& command_id, TestGate& gate, core::EventQueue& msgs,
                     api::ApiClient& api, ResultReporter& reporter,
                     const std::function<std::optional<nlohmann::ordered_json>()>& run_test,
                     const RemoteHistory& history = {});

}  // namespace nimbrel::agent
