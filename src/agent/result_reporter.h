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
#include "agent/outbox.h"

namespace nimbrel::core {
class Config;
class EventQueue;
class CrashLog;
}  // namespace nimbrel::core
namespace nimbrel::api {
class ApiClient;
class HttpTransport;
struct Reply;
}  // namespace nimbrel::api

namespace nimbrel::agent {

using Json = nlohmann::ordered_json;

// "dl=%.2f:ul=%.2f:ping=%.2f:jitter=%.2f:timestamp=%s"; nullopt when a figure is missing.
std::optional<std::string> canonical_report_string(const Json& result, const std::string& timestamp);
std::string hmac_sha256_hex(const std::string& key, const std::string& message);

// Queued monitoring reports sent after one successful heartbeat.
inline constexpr size_t OUTBOX_BATCH = 5;

class ResultReporter {
  public:
    ResultReporter(core::Config& cfg, api::ApiClient& api, core::EventQueue& msgs, LastResult& last_result,
                   bool is_agent, core::CrashLog* crash_log);
    ~ResultReporter();

    // Whether monitoring and the account history took a report, once it has ended; nullopt for one not sent
    // there (client mode, not signed in).
    using ReportEnd = std::function<void(std::optional<bool> monitoring, std::optional<bool> history)>;

    // Records the result as the last one and reports it on a thread of its own; `on_end`, when given, is called
    // on that thread as the report ends.
    void report_result(const Json& result, const std::optional<Json>& command_id = std::nullopt,
                       ReportEnd on_end = nullptr);
    // Waits until every report started so far has ended (used by the headless agent and tests).
    void wait_idle();

    // The report itself, on the calling thread.
    void _report_worker(const Json& result, const std::optional<Json>& command_id, uint64_t generation,
                        const ReportEnd& on_end = nullptr);
    bool _rebind_agent();
    void _report_legacy(const Json& result);
    // Sends queued monitoring reports, oldest first, until `max` went out or one fails for a reason that may
    // pass; returns how many the service took. Called by the daemon after a successful heartbeat.
    size_t send_outbox(size_t max = OUTBOX_BATCH);
    // Null in client mode.
    Outbox* outbox() { return outbox_.get(); }

    Json monitoring_payload(const Json& result, const std::optional<Json>& command_id) const;
    // The account the device is bound to now, as outbox entries are marked: "email:" and the address, else
    // "key:" and the first 16 hex digits of the API key's SHA-256 (never the key), else empty.
    std::string account_mark() const;
    std::string email_mark() const;  // "email:" and the address; empty without one
    std::string key_mark() const;    // "key:" and the key's digest; empty without a key
    Json history_body(const Json& result) const;

    // Seams for tests.
    std::function<std::string()> host_name;
    std::function<int64_t()> now;
    std::function<std::string()> network_type;
    // One line per outbox action (the headless agent prints them).
    std::function<void(const std::string&)> log;
    // Seconds the signed public-API report waits for each step; the whole call gets twice that.
    double legacy_timeout = 20;

  private:
    // One monitoring report with the re-binding rule: status 0, 401, 403 or 409 re-binds once and repeats.
    api::Reply send_monitoring(const Json& payload);
    void log_line(const std::string& line) const;

    core::Config& cfg_;
    api::ApiClient& api_;
    core::EventQueue& msgs_;
    LastResult& last_result_;
    bool is_agent_;
    core::CrashLog* crash_log_;
    std::unique_ptr<api::HttpTransport> public_http_;
    std::unique_ptr<Outbox> outbox_;
    std::mutex outbox_send_mu_;  // one sender at a time, so an entry never goes out twice
    std::mutex idle_mu_;
    std::condition_variable idle_cv_;
    int in_flight_ = 0;
};

}  // namespace nimbrel::agent
