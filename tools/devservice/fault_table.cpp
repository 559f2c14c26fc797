/*
 * Turns JSON descriptions of faults into checked records, keeps them in a list and picks the one
 * that applies to a request. Fault::from_json refuses bad input with a message, FaultTable::add
 * gives the record its id, and take searches the list in insertion order, using Fault::matches as
 * its test. One mutex guards both the list and the id counter; Fault has no lock of its own, so
 * callers work on copies that take hands out.
 */
#include "fault_table.h"

#include <algorithm>

namespace nimbrel::devservice {
namespace {

// An absent key succeeds and leaves `out` at its default, so callers need no separate presence
// test. T is deduced from `out`, `min` and `max` together, so all three need the same type; hence
// the int64_t{0} bounds further down.
template <typename T>
bool read_int(const nlohmann::json& j, const char* key, T& out, T min, T max, std::string& error) {
    if (!j.contains(key)) return true;
    const auto& v = j.at(key);
    // The range is checked at 64 bits before narrowing: 4294967376 is refused as a port, where a
    // cast to int first would have turned it into 80.
    if (!v.is_number_integer() || v.get<int64_t>() < static_cast<int64_t>(min) ||
        v.get<int64_t>() > static_cast<int64_t>(max)) {
        error = std::string("'") + key + "' must be an integer in " + std::to_string(min) + ".." + std::to_string(max);
        return false;
    }
    out = static_cast<T>(v.get<int64_t>());
    return true;
}

}  // namespace

std::optional<Fault> Fault::from_json(const nlohmann::json& j, std::string& error) {
    if (!j.is_object()) {
        error = "a fault is a JSON object";
        return std::nullopt;
    }
    static const char* const known[] = {"endpoint",   "method",           "port",          "status",   "body",
                                        "body_json",  "delay_ms",         "redirect_port", "max_body", "reset_after",
                                        "drip_bytes", "drip_interval_ms", "times",         "handle"};
    // Unknown names are refused so that a misspelt field cannot pass as a fault that does less
    // than asked. "id" is not accepted either, so the output of to_json cannot be posted back
    // unchanged.
    for (const auto& item : j.items()) {
        // A named reference, not a structured binding: Clang before 16 refuses to capture a binding in a lambda.
        const std::string& key = item.key();
        if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return key == k; }) ==
            std::end(known)) {
            error = "unknown fault field '" + key + "'";
            return std::nullopt;
        }
    }
    Fault f;
    if (!j.contains("endpoint") || !j["endpoint"].is_string() || j["endpoint"].get<std::string>().empty()) {
        error = "'endpoint' (a path such as /api/mobile/auth/login, optionally with ?action=NAME, or *) is required";
        return std::nullopt;
    }
    std::string endpoint = j["endpoint"];
    // Without a "?" q is npos, and substr(0, npos) takes the whole text as the path.
    // "/a.php?action=check" gives path "/a.php" and action "check"; with no query the action stays
    // unset and matches any.
    size_t q = endpoint.find('?');
    f.path = endpoint.substr(0, q);
    if (q != std::string::npos) {
        std::string query = endpoint.substr(q + 1);
        if (query.rfind("action=", 0) != 0) {
            error = "the only query an endpoint may name is ?action=NAME";
            return std::nullopt;
        }
        f.action = query.substr(7);
    }
    if (j.contains("method")) {
        if (!j["method"].is_string()) {
            error = "'method' must be a text";
            return std::nullopt;
        }
        f.method = j["method"].get<std::string>();
    }
    // Read into a plain int because f.port is optional. The range starts at 1, so 0 afterwards can
    // only mean that the key was absent.
    int port = 0;
    if (!read_int(j, "port", port, 1, 65535, error)) return std::nullopt;
    if (port) f.port = port;
    if (!read_int(j, "status", f.status, 100, 599, error) || !read_int(j, "delay_ms", f.delay_ms, 0, 600000, error) ||
        !read_int(j, "redirect_port", f.redirect_port, 1, 65535, error) ||
        !read_int(j, "max_body", f.max_body, int64_t{0}, INT64_MAX, error) ||
        !read_int(j, "reset_after", f.reset_after, int64_t{0}, INT64_MAX, error) ||
        !read_int(j, "drip_bytes", f.drip_bytes, 1, 1 << 20, error) ||
        !read_int(j, "drip_interval_ms", f.drip_interval_ms, 0, 60000, error) ||
        !read_int(j, "times", f.times, 1, 1000000, error)) {
        return std::nullopt;
    }
    if (j.contains("body")) {
        static const std::pair<const char*, Body> kinds[] = {{"natural", Body::natural},
                                                             {"non_json", Body::non_json},
                                                             {"empty", Body::empty},
                                                             {"json_array", Body::json_array}};
        auto it = std::find_if(std::begin(kinds), std::end(kinds),
                               [&](const auto& k) { return j["body"].is_string() && j["body"] == k.first; });
        if (it == std::end(kinds)) {
            error = "'body' must be one of natural, non_json, empty, json_array";
            return std::nullopt;
        }
        f.body = it->second;
    }
    if (j.contains("body_json")) f.body_json = j["body_json"];
    if (j.contains("handle")) {
        if (!j["handle"].is_boolean()) {
            error = "'handle' must be true or false";
            return std::nullopt;
        }
        f.handle = j["handle"].get<bool>();
    }
    // Dripping needs a pause between pieces, so both a missing interval and an explicit 0 become
    // 100 ms.
    if (f.drip_bytes > 0 && f.drip_interval_ms == 0) f.drip_interval_ms = 100;
    return f;
}

nlohmann::json Fault::to_json() const {
    // Indexed by the value of Fault::Body, so the order must follow the enum.
    static const char* const body_names[] = {"natural", "non_json", "empty", "json_array"};
    nlohmann::json j = {{"id", id}, {"endpoint", action ? path + "?action=" + *action : path}};
    if (method) j["method"] = *method;
    if (port) j["port"] = *port;
    if (status) j["status"] = status;
    if (body != Body::natural) j["body"] = body_names[static_cast<int>(body)];
    if (body_json) j["body_json"] = *body_json;
    if (delay_ms) j["delay_ms"] = delay_ms;
    if (redirect_port) j["redirect_port"] = redirect_port;
    // Here 0 is a real limit and -1 means unset, hence >= 0 rather than the plain non-zero test
    // used for status or delay_ms.
    if (max_body >= 0) j["max_body"] = max_body;
    if (reset_after >= 0) j["reset_after"] = reset_after;
    if (drip_bytes) {
        j["drip_bytes"] = drip_bytes;
        j["drip_interval_ms"] = drip_interval_ms;
    }
    // For a fault in the table this is the number of uses left, since take counts it down.
    if (times >= 0) j["times"] = times;
    if (!handle) j["handle"] = false;
    return j;
}

bool Fault::matches(const std::string& req_path, const std::string& req_action, const std::string& req_method,
                    int req_port) const {
    if (!path.empty() && path.back() == '*') {
        if (req_path.compare(0, path.size() - 1, path, 0, path.size() - 1) != 0) return false;
    } else if (path != req_path) {
        return false;
    }
    if (action && *action != req_action) return false;
    if (method && *method != req_method) return false;
    if (port && *port != req_port) return false;
    return true;
}

int64_t FaultTable::add(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any id already in the fault is overwritten. The counter is not reset by clear, so an old id
    // never comes to name a newer fault.
    fault.id = next_id_++;
    faults_.push_back(std::move(fault));
    return faults_.back().id;
}

void FaultTable::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

bool FaultTable::remove(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) { return f.id == id; });
    // Also the result for a fault that take has already used up and erased.
    if (it == faults_.end()) return false;
    faults_.erase(it);
    return true;
}

std::optional<Fault> FaultTable::take(const std::string& path, const std::string& action, const std::string& method,
                                      int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->matches(path, action, method, port)) continue;
        // Copied before the erase below, which invalidates `it`. The copy keeps the count from
        // before this use: with times 2 the caller sees 2 and the table keeps 1; with times 1 the
        // entry goes away.
        Fault f = *it;
        // A negative count skips the decrement, so such a fault stays until clear or remove.
        // Search and countdown share one lock, so two simultaneous requests cannot both spend the
        // last use.
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

nlohmann::json FaultTable::to_json() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Starts as an explicit array so that an empty table gives [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : faults_)
        list.push_back(f.to_json());
    return list;
}

}  // namespace nimbrel::devservice
