/*
 * Turns history records into JSON and CSV text, and converts between Unix seconds and UTC dates.
 * Both exports take a record through the same time and reason helpers, so a test shows the same
 * timestamp and reason in either. They differ in how a missing value looks: null in JSON, an empty
 * field in CSV. Nothing here keeps state between calls; each result is built from the arguments
 * alone.
 */
#include "history/export.h"

#include <charconv>
#include <chrono>
#include <cmath>

namespace nimbrel::history {

namespace {

// NaN and infinity count as missing: `number_text` would otherwise write them as "nan" or "inf"
// into a numeric column.
std::string opt_number(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? number_text(*v) : std::string();
}

std::string opt_integer(const std::optional<long long>& v) {
    return v ? std::to_string(*v) : std::string();
}

// JSON has no notation for NaN or infinity, so both become null, like an absent value.
Json json_number(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? Json(*v) : Json(nullptr);
}

// Only absence gives null: a present false or 0 is written as such, so "refused" and "unknown"
// stay apart.
template <typename T>
Json json_value(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json json_text(const std::string& v) {
    return v.empty() ? Json(nullptr) : Json(v);
}

}  // namespace

// The record's own reason wins, then the download error, then the upload error; empty when all
// three are. The result refers into `r`, so it must not outlive the record.
const std::string& shown_reason(const Record& r) {
    if (!r.reason.empty()) return r.reason;
    if (!r.download_error.empty()) return r.download_error;
    return r.upload_error;
}

std::string iso_time(long long unix_seconds) {
    using namespace std::chrono;
    const sys_seconds t{seconds(unix_seconds)};
    // Rounds down rather than toward zero, which keeps the time of day non-negative before 1970:
    // -1 gives day -1 and 23:59:59, hence 1969-12-31T23:59:59Z.
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                  int(hms.seconds().count()));
    return out;
}

// Accepts only the ten-character form YYYY-MM-DD and returns the Unix time of its midnight in UTC:
// "1970-01-02" gives 86400. The length is tested first, so the fixed positions read after it
// exist.
std::optional<long long> parse_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto part = [&](size_t at, size_t len) -> std::optional<int> {
        int v = 0;
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + len, v);
        // The number must fill its whole part; otherwise "1x" would pass as 1.
        if (ec != std::errc() || end != text.data() + at + len) return std::nullopt;
        return v;
    };
    auto y = part(0, 4), m = part(5, 2), d = part(8, 2);
    if (!y || !m || !d) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year(*y), month(unsigned(*m)), day(unsigned(*d))};
    // Catches dates the calendar lacks, such as 2023-02-29 or month 13.
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd).time_since_epoch() / seconds(1);
}

// Shortest text that reads back as the same double, with a point as decimal separator whatever the
// locale: 0.1 gives "0.1".
std::string number_text(double value) {
    char out[64];
    auto [end, ec] = std::to_chars(out, out + sizeof out, value);
    return ec == std::errc() ? std::string(out, end) : std::string();
}

// Every key is written for every record, with null where there is no value, so readers can rely on
// a fixed set of keys.
Json to_json(const Record& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["timestamp"] = iso_time(r.time);
    j["time"] = r.time;
    j["source"] = r.source;
    j["outcome"] = r.outcome;
    j["server_id"] = json_value(r.server_id);
    j["server_name"] = r.server_name;
    j["server_url"] = r.server_url;
    j["server_address"] = json_text(r.server_address);
    j["ip_family"] = json_text(r.ip_family);
    j["download_mbps"] = json_number(r.download_mbps);
    j["upload_mbps"] = json_number(r.upload_mbps);
    j["ping_ms"] = json_number(r.ping_ms);
    j["jitter_ms"] = json_number(r.jitter_ms);
    j["latency_down_ms"] = json_number(r.latency_down_ms);
    j["latency_down_p90_ms"] = json_number(r.latency_down_p90_ms);
    j["rpm_down"] = json_value(r.rpm_down);
    j["latency_up_ms"] = json_number(r.latency_up_ms);
    j["latency_up_p90_ms"] = json_number(r.latency_up_p90_ms);
    j["rpm_up"] = json_value(r.rpm_up);
    j["bytes_down"] = json_value(r.bytes_down);
    j["bytes_up"] = json_value(r.bytes_up);
    j["reason"] = json_text(shown_reason(r));
    j["download_error"] = json_text(r.download_error);
    j["download_error_code"] = json_text(r.download_error_code);
    j["upload_error"] = json_text(r.upload_error);
    j["upload_error_code"] = json_text(r.upload_error_code);
    j["monitoring_accepted"] = json_value(r.monitoring_accepted);
    j["history_accepted"] = json_value(r.history_accepted);
    return j;
}

Json to_json(const std::vector<Record>& records) {
    Json out = Json::array();
    for (const auto& r : records)
        out.push_back(to_json(r));
    return out;
}

// Quotes a field only when it holds a comma, quote or line break, and doubles the quotes inside:
// a"b becomes "a""b".
std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

std::string to_csv(const std::vector<Record>& records) {
    // These names and the `fields` array below are matched by position alone: a column added,
    // removed or moved in one must change in the other. With no records this line is the whole
    // output.
    std::string out =
        "timestamp,source,outcome,server_id,server_name,server_url,server_address,ip_family,download_mbps,"
        "upload_mbps,ping_ms,jitter_ms,latency_down_ms,latency_up_ms,rpm_down,rpm_up,bytes_down,bytes_up,reason,"
        "error_code,monitoring_accepted,history_accepted\r\n";
    // Three states: "1", "0", and empty for unknown.
    auto flag = [](const std::optional<bool>& v) { return v ? std::string(*v ? "1" : "0") : std::string(); };
    for (const auto& r : records) {
        // One column serves both directions; when both failed, the download's code is the one
        // exported.
        const std::string code = !r.download_error_code.empty() ? r.download_error_code : r.upload_error_code;
        const std::string fields[] = {iso_time(r.time),
                                      r.source,
                                      r.outcome,
                                      r.server_id.value_or(""),
                                      r.server_name,
                                      r.server_url,
                                      r.server_address,
                                      r.ip_family,
                                      opt_number(r.download_mbps),
                                      opt_number(r.upload_mbps),
                                      opt_number(r.ping_ms),
                                      opt_number(r.jitter_ms),
                                      opt_number(r.latency_down_ms),
                                      opt_number(r.latency_up_ms),
                                      opt_integer(r.rpm_down),
                                      opt_integer(r.rpm_up),
                                      opt_integer(r.bytes_down),
                                      opt_integer(r.bytes_up),
                                      shown_reason(r),
                                      code,
                                      flag(r.monitoring_accepted),
                                      flag(r.history_accepted)};
        bool first = true;
        for (const auto& f : fields) {
            if (!first) out += ',';
            first = false;
            out += csv_field(f);
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace nimbrel::history
