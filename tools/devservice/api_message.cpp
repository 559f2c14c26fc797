/*
 * Gives the handlers their request lookups, reply builders and field checks. The checking
 * functions share one pattern: on bad input they fill the caller's error reply with a 400 and
 * return false or nothing, so a handler can return that reply at once. Missing parameters and
 * headers read as empty text, and the has_ variants tell absent from empty.
 */
#include "api_message.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>

namespace nimbrel::devservice {

std::string ApiRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

bool ApiRequest::has_header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

// If a header is repeated, the first one in the list wins.
std::string ApiRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
}

ApiReply ApiReply::ok(nlohmann::json body) {
    ApiReply r;
    r.json = std::move(body);
    return r;
}

ApiReply ApiReply::error(int status, const std::string& message) {
    ApiReply r;
    r.status = status;
    r.json = {{"success", false}, {"error", message}};
    return r;
}

std::optional<nlohmann::json> parse_json_object(const ApiRequest& req, ApiReply& error) {
    if (req.body.empty()) {
        error = ApiReply::error(400, "a JSON body is required");
        return std::nullopt;
    }
    // Exceptions are turned off, so malformed input comes back as a discarded value and is
    // answered with 400.
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_discarded()) {
        error = ApiReply::error(400, "malformed JSON body");
        return std::nullopt;
    }
    if (!j.is_object()) {
        error = ApiReply::error(400, "the JSON body must be an object");
        return std::nullopt;
    }
    return j;
}

bool require_string(const nlohmann::json& body, const char* key, std::string& out, ApiReply& error) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
        error = ApiReply::error(400, std::string("field '") + key + "' is required (non-empty text)");
        return false;
    }
    out = it->get<std::string>();
    return true;
}

std::string optional_string(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    // Other types are returned as their JSON text: 5 gives "5" and true gives "true".
    return it->dump();
}

// Use out only after a true result: a refused text such as "12abc" has already stored 12 in it.
bool require_number(const nlohmann::json& body, const char* key, double& out, ApiReply& error) {
    auto it = body.find(key);
    if (it != body.end()) {
        if (it->is_number()) {
            out = it->get<double>();
            if (std::isfinite(out)) return true;
        } else if (it->is_string()) {
            const std::string& s = it->get_ref<const std::string&>();
            char* end = nullptr;
            out = std::strtod(s.c_str(), &end);
            // The whole text must be consumed, so "1e3" gives 1000 and "5 " fails. strtod also
            // reads "nan" and "inf"; isfinite refuses those.
            if (!s.empty() && end && *end == '\0' && std::isfinite(out)) return true;
        }
    }
    error = ApiReply::error(400, std::string("field '") + key + "' is required (a number)");
    return false;
}

bool int_param(const ApiRequest& req, const char* name, int64_t fallback, int64_t min, int64_t max, int64_t& out,
               ApiReply& error) {
    // The fallback is not checked against min and max, so a caller may pass a value outside the
    // range to recognize absence.
    if (!req.has_param(name)) {
        out = fallback;
        return true;
    }
    const std::string s = req.param(name);
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // "since=" counts as present and fails as empty, and "12x" fails because parsing stops at the
    // x. In both cases out keeps its old value.
    if (s.empty() || !end || *end != '\0' || v < min || v > max) {
        error = ApiReply::error(400, std::string("parameter '") + name + "' must be an integer in " +
                                         std::to_string(min) + ".." + std::to_string(max));
        return false;
    }
    out = v;
    return true;
}

}  // namespace nimbrel::devservice
