#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace nimbrel::core {
class EventQueue;
}
namespace nimbrel::api {
class ApiClient;
}

namespace nimbrel::agent {

struct TestGate;
class ResultReporter;

// A measurement ordered by the service: refused while another one runs, reported once with its command id.
void run_remote_test(const nlohmann::ordered_json& command_id, TestGate& gate, core::EventQueue& msgs,
                     api::ApiClient& api, ResultReporter& reporter,
                     const std::function<std::optional<nlohmann::ordered_json>()>& run_test);

}  // namespace nimbrel::agent
