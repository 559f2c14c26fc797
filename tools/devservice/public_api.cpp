/*
 * Answers the two public actions: listing servers and accepting a signed result. A submission
 * passes through key lookup, field checks, signature check and clock check in that order, and is
 * stored only after the last one. Client and service must build the same canonical string, because
 * the signature is an HMAC of that text under the API key.
 */
#include "public_api.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "account_store.h"
#include "crypto.h"
#include "monitor_store.h"
#include "schema.h"

namespace nimbrel::devservice {

// The format is part of the protocol: field order, separators and two decimals must match the
// client exactly. For 100.5, 20, 12.3, 1 and "1000" it gives
// dl=100.50:ul=20.00:ping=12.30:jitter=1.00:timestamp=1000.
std::string canonical_result_string(double dl, double ul, double ping, double jitter, const std::string& timestamp) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "dl=%.2f:ul=%.2f:ping=%.2f:jitter=%.2f:timestamp=%s", dl, ul, ping, jitter,
                  timestamp.c_str());
    return buf;
}

ApiReply PublicApi::handle(const ApiRequest& req) {
    if (!req.has_param("action")) return ApiReply::error(400, "parameter 'action' is required");
    std::string action = req.param("action");
    const char* needed = nullptr;
    if (action == "get-servers") {
        needed = "GET";
    } else if (action == "submit-result") {
        needed = "POST";
    } else {
        return ApiReply::error(400, "unknown action '" + action + "'");
    }
    if (req.method != needed) {
        ApiReply reply = ApiReply::error(405, "action " + action + " needs " + needed);
        reply.headers.emplace_back("Allow", needed);
        return reply;
    }
    // Only the two known names get this far, so whatever is not get-servers is submit-result.
    return action == "get-servers" ? get_servers(req) : submit_result(req);
}

ApiReply PublicApi::get_servers(const ApiRequest& req) {
    // The key is optional here; one that is sent must be known.
    std::string key = req.header("X-API-KEY");
    if (key.empty()) key = req.param("api_key");
    if (!key.empty() && !ctx_.accounts->user_for_api_key(key)) return ApiReply::error(401, "invalid API key");
    return ApiReply::ok({{"success", true}, {"servers", ctx_.server_list()}});
}

ApiReply PublicApi::submit_result(const ApiRequest& req) {
    std::string key = req.header("X-API-KEY");
    if (key.empty()) return ApiReply::error(401, "API key required");
    auto owner = ctx_.accounts->user_for_api_key(key);
    if (!owner) return ApiReply::error(401, "invalid API key");
    std::string signature = req.header("X-SIGNATURE");
    if (signature.empty()) return ApiReply::error(401, "signature required");

    ApiReply error;
    auto body = parse_json_object(req, error);
    double dl = 0, ul = 0, ping = 0, jitter = 0;
    if (!body || !require_number(*body, "dl", dl, error) || !require_number(*body, "ul", ul, error) ||
        !require_number(*body, "ping", ping, error) || !require_number(*body, "jitter", jitter, error)) {
        return error;
    }
    // Text is kept as sent, leading zeros included, since it goes into the signed string
    // unchanged. Other JSON types leave it empty and are refused below.
    std::string timestamp;
    const auto ts = body->find("timestamp");
    if (ts != body->end() && ts->is_string()) {
        timestamp = ts->get<std::string>();
    } else if (ts != body->end() && ts->is_number_integer()) {
        timestamp = std::to_string(ts->get<int64_t>());
    }
    // Twelve digits at most also keeps std::stoll below from overflowing; a negative number fails
    // on its minus sign.
    if (timestamp.empty() || timestamp.size() > 12 || timestamp.find_first_not_of("0123456789") != std::string::npos) {
        return ApiReply::error(400, "field 'timestamp' is required (decimal Unix seconds)");
    }

    std::string expected = hmac_sha256_hex(key, canonical_result_string(dl, ul, ping, jitter, timestamp));
    // Lets clients send the hex digits in upper case.
    std::transform(signature.begin(), signature.end(), signature.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!constant_time_equal(signature, expected)) return ApiReply::error(403, "invalid signature");
    // Checked in both directions, and a difference of exactly kMaxClockSkew still passes.
    int64_t skew = unix_now() - std::stoll(timestamp);
    if (skew > kMaxClockSkew || skew < -kMaxClockSkew) {
        return ApiReply::error(403, "the signing time is too far from the service's clock");
    }
    int64_t id = ctx_.monitor->add_signed_result(owner->first, *body);
    return ApiReply::ok({{"success", true}, {"result_id", id}});
}

}  // namespace nimbrel::devservice
