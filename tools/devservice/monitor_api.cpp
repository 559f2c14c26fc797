/*
 * Serves the agents' side of the monitoring API. A request is routed by its "action" parameter
 * through a fixed table to one handler. Registration trades an account's API key for an agent
 * token, and the other actions pass through authenticate() with that token before they read a
 * body. Handlers check the fields they depend on and leave storage to ctx_.monitor. A failed check
 * ends the request with an error reply before the handler's own write to the store.
 */
#include "monitor_api.h"

#include "account_store.h"
#include "schema.h"

namespace nimbrel::devservice {

// Digit text is accepted beside JSON integers, so 42 and "42" name the same command. Signs, spaces
// and fractions in a text are refused.
std::optional<int64_t> command_id_from_json(const nlohmann::json& value) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_unsigned() && value.get<uint64_t>() <= INT64_MAX)
        return static_cast<int64_t>(value.get<uint64_t>());
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        // The limit of 18 digits keeps std::stoll from throwing: the largest such text,
        // 999999999999999999, is below the int64_t maximum, which has 19 digits.
        if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return std::stoll(s);
    }
    return std::nullopt;
}

// The name is matched before the method, so a known action called with the wrong method gets 405
// with an Allow header, while an unknown action gets 400 whatever its method.
ApiReply MonitorApi::handle(const ApiRequest& req) {
    using Handler = ApiReply (MonitorApi::*)(const ApiRequest&);
    struct Action {
        const char* name;
        const char* method;
        Handler handler;
    };
    static const Action actions[] = {
        {"register", "POST", &MonitorApi::register_agent},       {"heartbeat", "POST", &MonitorApi::heartbeat},
        {"poll-commands", "GET", &MonitorApi::poll_commands},    {"report-result", "POST", &MonitorApi::report_result},
        {"command-status", "POST", &MonitorApi::command_status},
    };
    if (!req.has_param("action")) return ApiReply::error(400, "parameter 'action' is required");
    std::string action = req.param("action");
    for (const auto& a : actions) {
        if (action != a.name) continue;
        if (req.method != a.method) {
            ApiReply reply = ApiReply::error(405, "action " + action + " needs " + a.method);
            reply.headers.emplace_back("Allow", a.method);
            return reply;
        }
        return (this->*a.handler)(req);
    }
    return ApiReply::error(400, "unknown action '" + action + "'");
}

// On failure `error` holds the 401 reply for the caller to return; on success it is left
// untouched. The token lookup also stamps the agent's last_seen, so a request counts as a sign of
// life even if its body is rejected afterwards.
std::optional<Agent> MonitorApi::authenticate(const ApiRequest& req, ApiReply& error) {
    std::string token = req.header("X-AGENT-TOKEN");
    if (token.empty()) {
        error = ApiReply::error(401, "agent token required");
        return std::nullopt;
    }
    auto agent = ctx_.monitor->agent_for_token(token);
    if (!agent) error = ApiReply::error(401, "invalid agent token");
    return agent;
}

ApiReply MonitorApi::register_agent(const ApiRequest& req) {
    std::string key = req.header("X-API-KEY");
    if (key.empty()) return ApiReply::error(401, "API key required");
    auto owner = ctx_.accounts->user_for_api_key(key);
    if (!owner) return ApiReply::error(401, "invalid API key");
    ApiReply error;
    auto body = parse_json_object(req, error);
    if (!body) return error;
    for (const char* field : {"hostname", "version"}) {
        if (!body->contains(field) || !(*body)[field].is_string()) {
            return ApiReply::error(400, std::string("field '") + field + "' is required (text)");
        }
    }
    // Stays empty when the field is absent or null, which the store takes as a first registration.
    std::string existing;
    if (body->contains("existing_token")) {
        const auto& v = (*body)["existing_token"];
        if (!v.is_null() && !v.is_string()) return ApiReply::error(400, "'existing_token' must be text or null");
        if (v.is_string()) existing = v.get<std::string>();
    }
    auto reg = ctx_.monitor->register_agent(owner->second.id, "api_key", (*body)["hostname"].get<std::string>(),
                                            optional_string(*body, "os_info"), (*body)["version"].get<std::string>(),
                                            existing);
    return ApiReply::ok(
        {{"success", true}, {"agent_id", reg.agent_id}, {"agent_token", reg.agent_token}, {"reused", reg.reused}});
}

// The body only has to be a JSON object; it is stored whole, with no field checked here.
ApiReply MonitorApi::heartbeat(const ApiRequest& req) {
    ApiReply error;
    auto agent = authenticate(req, error);
    if (!agent) return error;
    auto body = parse_json_object(req, error);
    if (!body) return error;
    int64_t id = ctx_.monitor->add_heartbeat(agent->id, *body);
    return ApiReply::ok({{"success", true}, {"heartbeat_id", id}, {"server_time", unix_now()}});
}

// Reading is not free of effects: take_commands() marks what it returns as sent, so a second poll
// does not get the same commands.
ApiReply MonitorApi::poll_commands(const ApiRequest& req) {
    ApiReply error;
    auto agent = authenticate(req, error);
    if (!agent) return error;
    return ApiReply::ok({{"success", true}, {"commands", ctx_.monitor->take_commands(agent->id)}});
}

ApiReply MonitorApi::report_result(const ApiRequest& req) {
    ApiReply error;
    auto agent = authenticate(req, error);
    if (!agent) return error;
    auto body = parse_json_object(req, error);
    // Only a target for the three checks, which overwrite it in turn. The numbers are stored as
    // part of the whole body.
    double value = 0;
    if (!body || !require_number(*body, "dl", value, error) || !require_number(*body, "ul", value, error) ||
        !require_number(*body, "ping", value, error)) {
        return error;
    }
    std::optional<int64_t> command_id;
    if (body->contains("command_id") && !(*body)["command_id"].is_null()) {
        command_id = command_id_from_json((*body)["command_id"]);
        if (!command_id) return ApiReply::error(400, "'command_id' must be an integer or null");
    }
    // This adds a result row and leaves the command's state alone; the agent reports that through
    // command-status.
    int64_t id = ctx_.monitor->add_result(agent->id, command_id, *body);
    return ApiReply::ok({{"success", true}, {"result_id", id}});
}

ApiReply MonitorApi::command_status(const ApiRequest& req) {
    ApiReply error;
    auto agent = authenticate(req, error);
    if (!agent) return error;
    auto body = parse_json_object(req, error);
    if (!body) return error;
    if (!body->contains("command_id")) return ApiReply::error(400, "field 'command_id' is required");
    auto command_id = command_id_from_json((*body)["command_id"]);
    if (!command_id) return ApiReply::error(400, "'command_id' must be an integer");
    std::string state;
    if (!require_string(*body, "status", state, error)) return error;
    // An agent may only set these two states. If it could write "queued", take_commands() would
    // hand the command out again.
    if (state != "completed" && state != "failed") {
        return ApiReply::error(400, "'status' must be completed or failed");
    }
    std::optional<std::string> text;
    if (body->contains("error")) {
        if (!(*body)["error"].is_string()) return ApiReply::error(400, "'error' must be text");
        text = (*body)["error"].get<std::string>();
    }
    std::optional<nlohmann::json> result;
    if (body->contains("result")) {
        if (!(*body)["result"].is_object()) return ApiReply::error(400, "'result' must be an object");
        result = (*body)["result"];
    }
    // A command of another agent gives the same 404 as an id that does not exist.
    if (ctx_.monitor->set_command_status(agent->id, *command_id, state, text, result) == CommandUpdate::not_found) {
        return ApiReply::error(404, "unknown command " + std::to_string(*command_id));
    }
    return ApiReply::ok({{"success", true}});
}

}  // namespace nimbrel::devservice
