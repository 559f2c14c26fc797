/*
 * Carries calls to the web service and keeps the sign-in state in the shared config. A route gets
 * the account API's base address, then one exchange is sent and its outcome becomes a status and a
 * JSON body, with status 0 for a failed exchange. A 401 can lead to a token refresh, which uses
 * the same exchange path with retrying switched off. Signing in, refreshing and signing out write
 * the tokens to the config, where later calls pick them up.
 */
#include "api/api_client.h"

#include "api/http_transport.h"
#include "api/secret_mask.h"
#include "api/text.h"
#include "core/config.h"
#include "core/constants.h"

namespace nimbrel::api {

namespace {

// The headers of every account-API call and of the public server list.
std::vector<std::pair<std::string, std::string>> ua_headers() {
    return {{"User-Agent", std::string(USER_AGENT)}, {"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
}

// Credentials a request carries in its headers or its JSON body, whether or not they are stored anywhere.
std::vector<std::string> secrets_in(const HttpRequest& request) {
    std::vector<std::string> out;
    for (const auto& [name, value] : request.headers) {
        if (!names_a_secret(name)) continue;
        out.push_back(value);
        // The token is listed on its own as well, since a text may quote it without the scheme:
        // "Bearer abc" yields both "Bearer abc" and "abc", seven characters being skipped.
        if (value.rfind("Bearer ", 0) == 0) out.push_back(value.substr(7));
    }
    if (request.body) {
        // With exceptions off, a body that is not JSON parses to a discarded value, which is no
        // object and adds nothing. Only top-level text fields are looked at.
        Json body = Json::parse(*request.body, nullptr, false);
        if (body.is_object())
            for (const auto& [name, value] : body.items())
                if (value.is_string() && names_a_secret(name)) out.push_back(value.get<std::string>());
    }
    return out;
}

}  // namespace

ApiClient::ApiClient(core::Config& config, Logger logger)
    : config_(config), logger_(std::move(logger)), transport_(std::make_unique<HttpTransport>(ca_bundle_path())) {}

// Defined here because the header only forward-declares HttpTransport, and unique_ptr needs the
// complete type to delete it.
ApiClient::~ApiClient() = default;

uint64_t ApiClient::connections_opened() const {
    return transport_->connections_opened();
}

std::vector<std::string> ApiClient::known_secrets(const std::vector<std::string>& extra) const {
    std::vector<std::string> all = extra;
    // Read from the config at each call, so a token renewed meanwhile is covered too.
    for (auto key : core::CREDENTIAL_KEYS)
        all.push_back(config_.get_string(std::string(key)));
    return all;
}

std::string ApiClient::masked(const std::string& text, const std::vector<std::string>& extra) const {
    return mask_secrets(text, known_secrets(extra));
}

void ApiClient::log(const std::string& line, const std::vector<std::string>& extra_secrets) const {
    if (!logger_) return;
    try {
        logger_(masked(line, extra_secrets));
    } catch (...) {
        // A failing sink must not turn a service call into a failure.
    }
}

HttpResponse ApiClient::send(HttpRequest request, const std::vector<std::string>& extra_secrets) {
    // The time-outs restart with every byte; this bounds a call to a server that drips its answer.
    if (request.deadline <= 0) request.deadline = CALL_DEADLINE_FACTOR * request.timeout;
    HttpResponse response;
    try {
        response = transport_->perform(request);
    } catch (const std::exception& e) {
        response = HttpResponse{};
        response.error = e.what();
    } catch (...) {
        response = HttpResponse{};
        response.error = "unknown failure";
    }
    if (!response.ok) {
        auto secrets = secrets_in(request);
        secrets.insert(secrets.end(), extra_secrets.begin(), extra_secrets.end());
        response.error = masked(first_chars(response.error, 1000), secrets);
    }
    return response;
}

Reply ApiClient::_request(const std::string& method, const std::string& url, const std::optional<Json>& body,
                          const std::optional<std::string>& token, double timeout, bool retry_auth) {
    // Kept for the comparison after a 401, which tells whether another thread has changed the
    // token since this call began.
    const std::string stored_jwt = config_.get_string("jwt");
    const std::string bearer = token ? *token : stored_jwt;

    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = ua_headers();
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    if (body) {
        // Invalid UTF-8 is replaced instead of making dump() throw, so an odd host or network name
        // cannot stop the call.
        req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
        req.headers.emplace_back("Content-Type", "application/json");
    }
    req.timeout = timeout;

    HttpResponse res = send(req);
    // Status 0 marks an exchange that brought no usable answer. An oversized answer keeps its own
    // text, because the connection itself did work.
    if (!res.ok) return Reply{0, Json{{"error", res.too_large ? res.error : std::string(NO_CONNECTION) + res.error}}};

    // The request's own credentials are added because the config may already hold newer ones by
    // the time the answer arrives.
    Reply reply = reply_from_answer(res.status, res.body, known_secrets(secrets_in(req)));

    if (reply.status == 401 && retry_auth && !config_.get_string("refresh_token").empty()) {
        bool renewed = false;
        {
            std::lock_guard lock(refresh_lock_);
            // Calls that failed together refresh once: a token that changed since this call began was renewed by
            // another thread, and the repeat simply uses it.
            const std::string current = config_.get_string("jwt");
            // If this call began with token A and the config now holds B, refresh() is skipped. An
            // empty current token does not count as renewed.
            renewed = (!current.empty() && current != stored_jwt) || refresh();
        }
        // Passing no token makes the repeat read the new one from the config, and the final false
        // limits it to a single repeat. The refresh lock is already released here, so other calls
        // do not wait for the repeat.
        if (renewed) return _request(method, url, body, std::nullopt, timeout, false);
    }
    return reply;
}

Reply ApiClient::request(const std::string& method, const std::string& route, const std::optional<Json>& body,
                         double timeout) {
    // Both "geo/city" and "//geo/city" end up as "geo/city"; a route of slashes alone becomes
    // empty.
    size_t lead = route.find_first_not_of('/');
    std::string tail = lead == std::string::npos ? std::string() : route.substr(lead);
    return _request(method, API_MOBILE() + "/" + tail, body, std::nullopt, timeout, true);
}

std::pair<bool, std::string> ApiClient::login(const std::string& email, const std::string& password) {
    Reply r = request("POST", "auth/login", Json{{"email", email}, {"password", password}});
    const std::string token = field_text(r.body, "token");
    // A 200 without a token counts as a failed login and leaves the stored session as it was.
    if (r.status == 200 && !token.empty()) {
        const Json user = r.body.contains("user") && r.body["user"].is_object() ? r.body["user"] : Json::object();
        const std::string user_email = field_text(user, "email");
        // One update replaces tokens and user fields together. A missing refresh token is stored
        // as empty, which also drops the previous session's token; a later 401 is then returned
        // without a refresh. The typed address stands in when the answer names none.
        config_.update(Json{{"jwt", token},
                            {"refresh_token", field_text(r.body, "refresh_token")},
                            {"user_name", field_text(user, "name")},
                            {"user_email", user_email.empty() ? email : user_email}});
        return {true, ""};
    }
    // The password is passed along for masking because login does not store it in the config.
    std::string error = server_text(field_text(r.body, "error"), known_secrets({password}));
    return {false, error.empty() ? "Не удалось войти" : error};
}

std::pair<bool, std::string> ApiClient::register_account(const std::string& name, const std::string& email,
                                                         const std::string& password, bool agree) {
    Reply r = request("POST", "auth/register",
                      Json{{"name", name}, {"email", email}, {"password", password}, {"agree_terms", agree}});
    // Success only yields a text to show: no token is stored, so signing in remains a separate
    // step.
    if (reports_success(r)) {
        std::string message = field_text(r.body, "message");
        return {true, message.empty() ? "Регистрация успешна" : message};
    }
    std::string error = server_text(field_text(r.body, "error"), known_secrets({password}));
    return {false, error.empty() ? "Ошибка регистрации" : error};
}

bool ApiClient::refresh() {
    // The mutex is recursive because _request already holds it when it calls this after a 401. It
    // stays held during the exchange, so concurrent refreshes run one after another.
    std::lock_guard lock(refresh_lock_);
    const std::string sent = config_.get_string("refresh_token");
    if (sent.empty()) return false;
    // The explicit empty token leaves out the Authorization header, and the final false keeps a
    // 401 on this call from starting another refresh.
    Reply r = _request("POST", API_MOBILE() + "/auth/refresh", Json{{"refresh_token", sent}}, std::string(), 15, false);
    const std::string token = field_text(r.body, "token");
    if (r.status == 200 && !token.empty()) {
        // When the answer has no refresh_token field, the one just sent stays in use.
        Json pairs{{"jwt", token},
                   {"refresh_token", r.body.contains("refresh_token") ? field_text(r.body, "refresh_token") : sent}};
        const Json& user = r.body.contains("user") && r.body["user"].is_object() ? r.body["user"] : Json::object();
        // User fields are changed only if the answer contains them, so a bare token answer keeps
        // the stored name and address.
        if (user.contains("name")) pairs["user_name"] = field_text(user, "name");
        if (user.contains("email")) pairs["user_email"] = field_text(user, "email");
        config_.update(pairs);
        return true;
    }
    // Only the service rejecting the refresh token ends the session: a dropped connection or a failing server
    // must not sign the user out.
    if (r.status == 400 || r.status == 401 || r.status == 403) config_.update(Json{{"jwt", ""}, {"refresh_token", ""}});
    return false;
}

void ApiClient::logout_local() {
    // Nothing is sent to the service; the session ends on this device by emptying the stored
    // tokens and user fields.
    config_.update(Json{{"jwt", ""}, {"refresh_token", ""}, {"user_name", ""}, {"user_email", ""}});
}

}  // namespace nimbrel::api
