// Saves every finished measurement to monitoring (agent mode) and to the account history.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/last_result.h"

namespace nimbrel::core {
class Config;
class EventQueue;
class CrashLog;
}  // namespace nimbrel::core
namespace nimbrel::api {
class ApiClient;
class HttpTransport;
}  // namespace nimbrel::api

namespace nimbrel::agent {

using Json = nlohmann::ordered_json;

// "dl=%.2f:ul=%.2f:ping=%.2f:jitter=%.2f:timestamp=%s"; nullopt when a figure is missing.
std::optional<std::string> canonical_report_string(const Json& result, const std::string& timestamp);
std::string hmac_sha256_hex(const std::string& key, const std::string& message);

class ResultReporter {
  public:
    ResultReporter(core::Config& cfg, api::ApiClient& api, core::EventQueue& msgs, LastResult& last_result,
                   bool is_agent, core::CrashLog* crash_log);
    ~ResultReporter();

    // Records the result as the last one and reports it on a thread of its own.
    void report_result(const Json& result, const std::optional<Json>& command_id = std::nullopt);
    // Waits until every report started so far has ended (used by the headless agent and tests).
    void wait_idle();

    // The report itself, on the calling thread.
    void _report_worker(const Json& result, const std::optional<Json>& command_id, uint64_t generation);
    bool _rebind_agent();
    void _report_legacy(const Json& result);

    Json monitoring_payload(const Json& result, const std::optional<Json>& command_id) const;
    Json history_body(const Json& result) const;

    // Seams for tests.
    std::function<std::string()> host_name;
    std::function<int64_t()> now;
    std::function<std::string()> network_type;

  private:
    core::Config& cfg_;
    api::ApiClient& api_;
    core::EventQueue& msgs_;
    LastResult& last_result_;
    bool is_agent_;
    core::CrashLog* crash_log_;
    std::unique_ptr<api::HttpTransport> public_http_;
    std::mutex idle_mu_;
    std::condition_variable idle_cv_;
    int in_flight_ = 0;
};

}  // namespace nimbrel::agent
