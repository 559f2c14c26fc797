// The monitoring protocol: binding the device, and the calls authenticated by its agent token.
#include "api/api_client.h"
#include "api/http_transport.h"
#include "api/text.h"
#include "core/config.h"
#include "core/constants.h"

namespace nimbrel::api {

namespace {

// Binds this device to the service and carries the agent calls that follow. Both registration
// methods post the host details with any agent token already stored (JSON null when there is
// none), and on success write the returned token to config_. _agent_request reads that token back
// from config_ on each call, so the heartbeat, poll, result and status methods built on it need a
// stored token first. Failures come back as values: false with an error, a Reply of status 0,
// nullopt or an empty list.
Json stored_or_null(const std::string& value) {
    return value.empty() ? Json(nullptr) : Json(value);
}

}  // namespace

std::pair<bool, Json> ApiClient::agent_register(const std::string& hostname, const std::string& os_info,
                                                const std::string& version) {
    Json body{{"hostname", hostname},
              {"os_info", os_info},
              {"version", version},
              {"existing_agent_token", stored_or_null(config_.get_string("agent_token"))}};
    Reply r = request("POST", "agent/register", body, 25);
    // HTTP 200 alone is not enough here: reports_success also wants `success` to be true in the
    // body.
    if (!reports_success(r)) return {false, r.body};
    // A success without a token counts as a refusal, and this is decided before config_ is
    // touched, so a token stored earlier stays in place. The caller gets the service's other
    // fields unchanged, with only `error` overwritten.
    if (field_text(r.body, "agent_token").empty()) {
        Json refused = r.body;
        refused["error"] = NO_AGENT_TOKEN_GIVEN;
        return {false, refused};
    }

    Json pairs = Json::object();
    auto key = r.body.find("api_key");
    // A missing or null `api_key` writes the stored key back, so the update below does not replace
    // it with nothing.
    pairs["api_key"] = (key != r.body.end() && !key->is_null()) ? text_of(*key) : config_.get_string("api_key");
    pairs["agent_token"] = field_text(r.body, "agent_token");
    pairs["agent_id"] = field_text(r.body, "agent_id");
    pairs["registered_version"] = version;
    config_.update(pairs);
    auto user = r.body.find("user");
    // Without a non-empty `user` object the name and email saved earlier are kept.
    if (user != r.body.end() && user->is_object() && !user->empty())
        config_.update(Json{{"user_name", field_text(*user, "name")}, {"user_email", field_text(*user, "email")}});
    return {true, r.body};
}

// Registers with a key that is not yet in config_: it travels in the header and is stored,
// together with the token and id, only once the service has accepted it. A refused key therefore
// leaves the settings as they were.
std::pair<bool, std::string> ApiClient::register_with_key(const std::string& api_key, const std::string& hostname,
                                                          const std::string& os_info, const std::string& version) {
    HttpRequest req;
    req.method = "POST";
    req.url = CLI_API() + "?action=register";
    req.headers = {
        {"Content-Type", "application/json"}, {"X-API-KEY", api_key}, {"User-Agent", std::string(USER_AGENT)}};
    // With the replace handler, a host name that is not valid UTF-8 is sent with replacement
    // characters; the default handler would make dump throw.
    req.body = Json{{"hostname", hostname},
                    {"os_info", os_info},
                    {"version", version},
                    {"existing_token", stored_or_null(config_.get_string("agent_token"))}}
                   .dump(-1, ' ', false, Json::error_handler_t::replace);
    req.timeout = 25;
    HttpResponse res = send(req, {api_key});
    if (!res.ok) return {false, res.error};

    Json answer = Json::object();
    // An empty body, or JSON that is not an object, leaves `answer` as {}, which cannot report
    // success and ends in the "HTTP <status>" text below, for example "HTTP 502". A body that is
    // not JSON fails at once, whatever its status.
    if (!res.body.empty()) {
        Json parsed = parse_answer(res.body);
        if (parsed.is_discarded()) return {false, "Неверный ответ сервера"};
        if (parsed.is_object()) answer = std::move(parsed);
    }
    Reply r{res.status, answer};
    if (reports_success(r)) {
        if (field_text(answer, "agent_token").empty()) return {false, NO_AGENT_TOKEN_GIVEN};
        config_.update(Json{{"api_key", api_key},
                            {"agent_token", field_text(answer, "agent_token")},
                            {"agent_id", field_text(answer, "agent_id")}});
        return {true, ""};
    }
    std::string error = server_text(field_text(answer, "error"), known_secrets({api_key}));
    return {false, error.empty() ? "HTTP " + std::to_string(res.status) : error};
}

// Status 0 stands for both a missing token and a failed exchange; callers that test for 200 treat
// the two alike.
Reply ApiClient::_agent_request(const std::string& action, const std::optional<Json>& payload,
                                const std::string& method) {
    const std::string token = config_.get_string("agent_token");
    if (token.empty()) return Reply{0, Json{{"error", AGENT_TOKEN_MISSING}}};

    HttpRequest req;
    req.method = method;
    req.url = CLI_API() + "?action=" + action;
    req.headers = {
        {"Content-Type", "application/json"}, {"X-AGENT-TOKEN", token}, {"User-Agent", std::string(USER_AGENT)}};
    if (method == "POST") {
        // A POST carries a JSON object even when there is nothing to say: an absent, null or empty
        // payload becomes "{}". Other methods send no body.
        const bool has_payload = payload && !payload->is_null() && !payload->empty();
        req.body = has_payload ? payload->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string("{}");
    }
    req.timeout = 20;
    HttpResponse res = send(req);
    if (!res.ok) return Reply{0, Json{{"error", res.error}}};
    Json parsed = parse_answer(res.body);
    // Unlike reply_from_answer, this drops an answer that is not an object and keeps its status:
    // an HTML page sent with 502 gives {502, {}}.
    Reply reply{res.status, parsed.is_object() ? std::move(parsed) : Json::object()};
    // Cut and masked like every other answer: its `error` reaches the card, the crash log and the service.
    auto error = reply.body.find("error");
    if (error != reply.body.end() && error->is_string())
        *error = server_text(error->get<std::string>(), known_secrets({token}));
    return reply;
}

std::optional<Json> ApiClient::agent_heartbeat(const Json& snapshot) {
    Reply r = _agent_request("heartbeat", snapshot, "POST");
    // A 200 whose body is not a JSON object still yields a value, the empty object; nullopt means
    // that the status was not 200.
    if (r.status != 200) return std::nullopt;
    return r.body;
}

std::vector<Json> ApiClient::agent_poll() {
    Reply r = _agent_request("poll-commands", std::nullopt, "GET");
    std::vector<Json> commands;
    auto it = r.body.find("commands");
    // A failed poll and an empty queue both give an empty list, so the caller cannot tell them
    // apart.
    if (r.status == 200 && it != r.body.end() && it->is_array())
        for (const auto& c : *it)
            commands.push_back(c);
    return commands;
}

Reply ApiClient::agent_report_result(const Json& payload) {
    return _agent_request("report-result", payload, "POST");
}

void ApiClient::agent_command_status(const Json& command_id, const std::string& status,
                                     const std::optional<std::string>& error, const std::optional<Json>& result) {
    Json body{{"command_id", command_id}, {"status", status}};
    // Optional fields are left out when empty, not sent as null. A 1,200-character error goes out
    // as its first 500 characters.
    if (error && !error->empty()) body["error"] = first_chars(*error, 500);
    if (result && !result->is_null() && !result->empty()) body["result"] = *result;
    // The reply is dropped: the caller does not learn whether the status arrived.
    _agent_request("command-status", body, "POST");
}

Reply ApiClient::agent_overview() {
    // Uses request, as agent_register does, so the missing-token reply of _agent_request does not
    // apply.
    return request("GET", "agent/overview", std::nullopt, 20);
}

}  // namespace nimbrel::api
