// One measurement as the local history keeps it, whatever started it and however it ended.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel::history {

using Json = nlohmann::ordered_json;

struct Record {
    long long id = 0;     // given by the store
    long long time = 0;   // UTC, unix seconds
    std::string source;   // "user", "remote", "schedule", "cli"
    std::string outcome;  // "ok", "failed", "cancelled", "skipped"
    std::optional<std::string> server_id;
    std::string server_name;
    std::string server_url;
    std::string server_address;
    std::string ip_family;  // "ipv4", "ipv6" or empty
    std::optional<double> download_mbps;
    std::optional<double> upload_mbps;
    std::optional<double> ping_ms;
    std::optional<double> jitter_ms;
    std::optional<double> latency_down_ms;  // median under load
    std::optional<double> latency_down_p90_ms;
    std::optional<long long> rpm_down;
    std::optional<double> latency_up_ms;
    std::optional<double> latency_up_p90_ms;
    std::optional<long long> rpm_up;
    std::optional<long long> bytes_down;  // whole phase, warm-up included
    std::optional<long long> bytes_up;
    std::string reason;  // why the run as a whole did not give a result
    std::string download_error;
    std::string download_error_code;
    std::string upload_error;
    std::string upload_error_code;
    // Whether monitoring and the account history took the result; unknown until the report ends, or never sent.
    std::optional<bool> monitoring_accepted;
    std::optional<bool> history_accepted;

    bool operator==(const Record&) const = default;
};

// A record from what `nimbrel-cli test --json` prints: the engine's result with its loaded latency, connected
// path, phase errors and byte totals beside it. Missing or mistyped fields stay empty; outcome "ok".
Record record_from_result(const Json& result, const std::string& source);

}  // namespace nimbrel::history
