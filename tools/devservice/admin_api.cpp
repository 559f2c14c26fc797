/*
 * Serves the admin calls a test sends to steer the service: it checks the token, cuts the fixed
 * prefix off the path and picks a handler by what remains. Journal, fault and setting calls act on
 * objects shared through ctx_, so their effect is seen by the API requests that follow. Named
 * operations go to an AdminOps built for the one call, and its status and body are copied into the
 * reply. Handlers report bad input as a returned error reply.
 */
#include "admin_api.h"

#include "account_store.h"
#include "admin_ops.h"
#include "crypto.h"
#include "fault_table.h"
#include "journal.h"
#include "monitor_store.h"
#include "release_store.h"

namespace nimbrel::devservice {

ApiReply AdminApi::handle(const ApiRequest& req) {
    // The token is checked before routing, so a caller without it gets 403 even for a route that
    // does not exist. A missing header reads as empty text here.
    if (!constant_time_equal(req.header("X-Admin-Token"), ctx_.admin_token)) {
        return ApiReply::error(403, "X-Admin-Token missing or wrong");
    }
    // The caller must have matched kPrefix already: substr throws on a path shorter than the
    // prefix.
    std::string rest = req.path.substr(std::string(kPrefix).size());
    if (rest == "journal") return journal(req);
    // Cutting six characters leaves "" for "faults" and "/12" for "faults/12", which is how
    // faults() tells the collection from a single fault.
    if (rest == "faults" || rest.rfind("faults/", 0) == 0) return faults(req, rest.substr(6));
    if (rest == "settings") return settings(req);
    if (rest == "reset") {
        if (req.method != "POST") return ApiReply::error(405, "reset needs POST");
        return reset();
    }
    if (rest.rfind("ops/", 0) == 0) return op(req, rest.substr(4));
    return ApiReply::error(404, "unknown admin route " + req.path);
}

ApiReply AdminApi::journal(const ApiRequest& req) {
    if (req.method == "DELETE") {
        ctx_.journal->clear();
        return ApiReply::ok({{"success", true}});
    }
    if (req.method != "GET") return ApiReply::error(405, "journal: GET or DELETE");
    ApiReply error;
    int64_t since = 0;
    if (!int_param(req, "since", 0, 0, INT64_MAX, since, error)) return error;
    return ApiReply::ok({{"entries", ctx_.journal->to_json(since, req.param("path"))}});
}

ApiReply AdminApi::faults(const ApiRequest& req, const std::string& rest) {
    if (rest.empty()) {
        if (req.method == "GET") return ApiReply::ok({{"faults", ctx_.faults->to_json()}});
        if (req.method == "DELETE") {
            ctx_.faults->clear();
            return ApiReply::ok({{"success", true}});
        }
        if (req.method != "POST") return ApiReply::error(405, "faults: GET, POST or DELETE");
        ApiReply error;
        auto body = parse_json_object(req, error);
        if (!body) return error;
        std::string message;
        auto fault = Fault::from_json(*body, message);
        if (!fault) return ApiReply::error(400, message);
        return ApiReply::ok({{"id", ctx_.faults->add(std::move(*fault))}});
    }
    // "/ID"
    if (req.method != "DELETE") return ApiReply::error(405, "faults/ID: DELETE");
    std::string id = rest.substr(1);
    // Eighteen digits at most stay below the int64 limit of about 9.2e18, so the stoll below
    // cannot throw. "faults/" leaves an empty id and ends here too.
    if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos) {
        return ApiReply::error(400, "fault id must be an integer");
    }
    if (!ctx_.faults->remove(std::stoll(id))) return ApiReply::error(404, "no fault " + id);
    return ApiReply::ok({{"success", true}});
}

ApiReply AdminApi::settings(const ApiRequest& req) {
    if (req.method == "POST") {
        ApiReply error;
        auto body = parse_json_object(req, error);
        if (!body) return error;
        // An empty object changes nothing and simply answers the current value, like GET.
        for (const auto& [key, value] : body->items()) {
            if (key != "measure_chunked") return ApiReply::error(400, "unknown setting '" + key + "'");
            if (!value.is_boolean()) return ApiReply::error(400, "'measure_chunked' must be a boolean");
            ctx_.settings->measure_chunked = value.get<bool>();
        }
    } else if (req.method != "GET") {
        return ApiReply::error(405, "settings: GET or POST");
    }
    return ApiReply::ok({{"measure_chunked", ctx_.settings->measure_chunked.load()}});
}

// Puts back the journal, the faults and the setting only; accounts, monitor data and releases stay
// as they are.
ApiReply AdminApi::reset() {
    ctx_.journal->clear();
    ctx_.faults->clear();
    ctx_.settings->measure_chunked = false;
    return ApiReply::ok({{"success", true}});
}

ApiReply AdminApi::op(const ApiRequest& req, const std::string& name) {
    nlohmann::json args = nlohmann::json::object();
    if (req.method == "POST") {
        if (!req.body.empty()) {
            ApiReply error;
            auto body = parse_json_object(req, error);
            if (!body) return error;
            args = *body;
        }
    } else if (req.method == "GET") {
        // Query values arrive as text, so agent_id=7 becomes "7"; AdminOps accepts digits in text
        // for its integer arguments for that reason.
        for (const auto& [k, v] : req.params)
            args[k] = v;
    } else {
        return ApiReply::error(405, "ops: GET or POST");
    }
    AdminOps ops(*ctx_.accounts, *ctx_.monitor, *ctx_.releases, req.origin);
    AdminResult result = ops.run(name, args);
    ApiReply reply;
    reply.status = result.status;
    reply.json = result.body;
    return reply;
}

}  // namespace nimbrel::devservice
