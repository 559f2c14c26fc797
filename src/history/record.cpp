/*
 * Turns a test result in JSON into a history record, reading each field through small lookups that
 * treat a missing key and a wrong type alike. Numbers become empty optionals and strings empty
 * text, so a partial result still gives a record. The row id, the run's reason and the two
 * acceptance flags keep their defaults.
 */
#include "history/record.h"

namespace nimbrel::history {

namespace {

std::optional<double> number(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A fractional number passes the check too and is cut toward zero, so 12.9 reads as 12.
std::optional<long long> integer(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return it->get<long long>();
}

std::string text(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& object(const Json& j, const char* key) {
    static const Json empty = Json::object();
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? *it : empty;
}

}  // namespace

Record record_from_result(const Json& result, const std::string& source) {
    Record r;
    // Anything but an object gives a default record, whose outcome is empty rather than "ok".
    if (!result.is_object()) return r;
    r.time = integer(result, "timestamp").value_or(0);
    r.source = source;
    r.outcome = "ok";
    if (auto it = result.find("server_id"); it != result.end()) {
        if (it->is_string()) r.server_id = it->get<std::string>();
        // A numeric id is kept as its JSON text, so 1234 becomes "1234".
        if (it->is_number()) r.server_id = it->dump();
    }
    r.server_name = text(result, "server");
    r.server_url = text(result, "server_url");
    r.server_address = text(result, "server_address");
    r.ip_family = text(result, "ip_family");
    r.download_mbps = number(result, "dl");
    r.upload_mbps = number(result, "ul");
    r.ping_ms = number(result, "ping");
    r.jitter_ms = number(result, "jitter");
    const Json& down = object(result, "latency_down");
    r.latency_down_ms = number(down, "median_ms");
    r.latency_down_p90_ms = number(down, "p90_ms");
    r.rpm_down = integer(down, "rpm");
    const Json& up = object(result, "latency_up");
    r.latency_up_ms = number(up, "median_ms");
    r.latency_up_p90_ms = number(up, "p90_ms");
    r.rpm_up = integer(up, "rpm");
    r.bytes_down = integer(result, "bytes_down");
    r.bytes_up = integer(result, "bytes_up");
    r.download_error = text(result, "download_error");
    r.download_error_code = text(result, "download_error_code");
    r.upload_error = text(result, "upload_error");
    r.upload_error_code = text(result, "upload_error_code");
    return r;
}

}  // namespace nimbrel::history
