/*
 * Turns account requests into calls on the account and monitor stores and wraps the results as
 * JSON replies. `handle` cuts the path prefix, finds the route in a fixed table and calls the
 * member function listed there. Handlers that need a sign-in call `authenticate` first and return
 * its 401 reply unchanged; after that they check the body or query parameters, and only then touch
 * a store. Sessions begin in `login` and are renewed in `refresh`, both of which answer through
 * `token_answer`.
 */
#include "account_api.h"

#include <strings.h>

#include "monitor_store.h"

namespace nimbrel::devservice {
namespace {

// Shared by sign-in and refresh, so a client can read both answers with the same code.
// `expires_in` describes the access token only; the refresh token's lifetime is not reported.
nlohmann::json token_answer(const User& user, const TokenPair& tokens) {
    return {{"success", true},
            {"token", tokens.access},
            {"refresh_token", tokens.refresh},
            {"expires_in", tokens.expires_in},
            {"user", user.public_json()}};
}

}  // namespace

// The route is what remains after the prefix and must match a table entry exactly:
// "/api/mobile/auth/login" loses its first 12 characters and becomes "auth/login". The path must
// start with kPrefix, because the prefix is cut by length without comparing it, and `substr`
// throws on a path shorter than that.
ApiReply AccountApi::handle(const ApiRequest& req) {
    using Handler = ApiReply (AccountApi::*)(const ApiRequest&);
    struct Route {
        const char* route;
        const char* method;
        Handler handler;
    };
    // Every route appears once, so the order of entries does not matter. A second entry for the
    // same route with another method would never be reached, because the loop answers 405 at the
    // first entry whose route matches.
    static const Route routes[] = {
        {"auth/login", "POST", &AccountApi::login},
        {"auth/refresh", "POST", &AccountApi::refresh},
        {"auth/register", "POST", &AccountApi::register_account},
        {"auth/profile", "GET", &AccountApi::profile},
        {"servers", "GET", &AccountApi::servers},
        {"agent/register", "POST", &AccountApi::agent_register},
        {"agent/overview", "GET", &AccountApi::agent_overview},
        {"measurement/history", "GET", &AccountApi::history},
        {"measurement/save", "POST", &AccountApi::save_measurement},
        {"measurement/stats", "GET", &AccountApi::stats},
        {"providers/top", "GET", &AccountApi::providers_top},
        {"providers/detail", "GET", &AccountApi::provider_detail},
        {"providers/cities", "GET", &AccountApi::provider_cities},
        {"geo/city", "GET", &AccountApi::geo_city},
        {"review/save", "POST", &AccountApi::review_save},
    };
    std::string route = req.path.substr(std::string(kPrefix).size());
    for (const auto& r : routes) {
        if (route != r.route) continue;
        // A known route with the wrong method gets 405 rather than 404, and HTTP requires such an
        // answer to name the accepted method in `Allow`.
        if (req.method != r.method) {
            ApiReply reply = ApiReply::error(405, "method " + req.method + " not allowed on " + req.path);
            reply.headers.emplace_back("Allow", r.method);
            return reply;
        }
        return (this->*r.handler)(req);
    }
    return ApiReply::error(404, "unknown route " + req.path);
}

// `error` is written only when nothing is returned, so a caller must look at the result first and
// use `error` only if it is empty. The user comes from the database on each call, so a changed
// name or tariff shows up without a new sign-in.
std::optional<User> AccountApi::authenticate(const ApiRequest& req, ApiReply& error) {
    std::string auth = req.header("Authorization");
    if (auth.empty()) {
        error = ApiReply::error(401, "Требуется авторизация");
        return std::nullopt;
    }
    // "Bearer " is 7 characters long, so a size of 7 or less leaves no token; "Bearer x", with 8,
    // is the shortest header that passes. The scheme is compared without regard to case, as HTTP
    // defines it, while the token itself is passed on unchanged.
    if (auth.size() <= 7 || strncasecmp(auth.c_str(), "Bearer ", 7) != 0) {
        error = ApiReply::error(401, "Недействительный токен");
        return std::nullopt;
    }
    User user;
    switch (ctx_.accounts->check_access_token(auth.substr(7), user)) {
        case TokenCheck::valid:
            return user;
        case TokenCheck::expired:
            // Expiry has its own message, so a client can tell a token worth refreshing from one
            // that was never accepted.
            error = ApiReply::error(401, "Срок действия токена истёк");
            return std::nullopt;
        // Leaves the switch for the general refusal below, the same text that a malformed header
        // gets.
        case TokenCheck::unknown:
            break;
    }
    error = ApiReply::error(401, "Недействительный токен");
    return std::nullopt;
}

ApiReply AccountApi::login(const ApiRequest& req) {
    ApiReply error;
    auto body = parse_json_object(req, error);
    std::string email, password;
    // The `||` chain stops at the first failure, so `*body` is not read when parsing gave nothing,
    // and the reply returned is the one for the first problem found. The other handlers with a
    // body use the same pattern.
    if (!body || !require_string(*body, "email", email, error) || !require_string(*body, "password", password, error)) {
        return error;
    }
    auto user = ctx_.accounts->check_password(email, password);
    // `check_password` gives nothing both for an unknown address and for a wrong password, so the
    // answer does not reveal which it was.
    if (!user) return ApiReply::error(401, "Неверный e-mail или пароль");
    return ApiReply::ok(token_answer(*user, ctx_.accounts->issue_tokens(*user)));
}

// Takes no Authorization header, so it still works once the access token has expired. The answer
// carries a new refresh token that the client must keep, since the one it sent is used up.
ApiReply AccountApi::refresh(const ApiRequest& req) {
    ApiReply error;
    auto body = parse_json_object(req, error);
    std::string token;
    if (!body || !require_string(*body, "refresh_token", token, error)) return error;
    auto result = ctx_.accounts->refresh(token);
    if (!result) return ApiReply::error(401, "Недействительный refresh-токен");
    return ApiReply::ok(token_answer(result->first, result->second));
}

ApiReply AccountApi::register_account(const ApiRequest& req) {
    ApiReply error;
    auto body = parse_json_object(req, error);
    std::string name, email, password;
    if (!body || !require_string(*body, "name", name, error) || !require_string(*body, "email", email, error) ||
        !require_string(*body, "password", password, error)) {
        return error;
    }
    auto agree = body->find("agree_terms");
    // Only a JSON boolean counts: the text "true" or the number 1 gets this 400, while a real
    // `false` passes here and is refused below with its own message.
    if (agree == body->end() || !agree->is_boolean()) {
        return ApiReply::error(400, "field 'agree_terms' is required (boolean)");
    }
    if (!agree->get<bool>()) return ApiReply::error(400, "Необходимо принять условия использования");
    if (email.find('@') == std::string::npos || email.size() > 254) {
        return ApiReply::error(400, "Некорректный e-mail");
    }
    if (password.size() < 8) return ApiReply::error(400, "Пароль должен содержать не менее 8 символов");
    // Nothing comes back only when the address is taken, hence the 409. Success issues no tokens,
    // so the client signs in separately afterwards.
    auto user = ctx_.accounts->create_user(email, name, password);
    if (!user) return ApiReply::error(409, "Пользователь с таким e-mail уже существует");
    return ApiReply::ok({{"success", true}, {"message", "Регистрация успешна"}, {"user", user->public_json()}});
}

ApiReply AccountApi::profile(const ApiRequest& req) {
    ApiReply error;
    auto user = authenticate(req, error);
    if (!user) return error;
    return ApiReply::ok({{"success", true}, {"user", user->public_json()}, {"tariff", user->tariff_json()}});
}

ApiReply AccountApi::servers(const ApiRequest& req) {
    // The list needs no sign-in, but a token that is sent must be valid so the client's refresh path can be tested.
    if (req.has_header("Authorization")) {
        ApiReply error;
        if (!authenticate(req, error)) return error;
    }
    return ApiReply::ok({{"success", true}, {"servers", ctx_.server_list()}});
}

ApiReply AccountApi::agent_register(const ApiRequest& req) {
    ApiReply error;
    auto user = authenticate(req, error);
    if (!user) return error;
    auto body = parse_json_object(req, error);
    if (!body) return error;
    // Both fields are proven to be text here, so the `get<std::string>()` calls further down
    // cannot throw.
    for (const char* key : {"hostname", "version"}) {
        if (!body->contains(key) || !(*body)[key].is_string()) {
            return ApiReply::error(400, std::string("field '") + key + "' is required (text)");
        }
    }
    // A missing field and an explicit null both leave this empty, which stands for no earlier
    // agent token. Any other type that is not text is refused instead of being ignored.
    std::string existing;
    if (body->contains("existing_agent_token")) {
        const auto& v = (*body)["existing_agent_token"];
        if (!v.is_null() && !v.is_string()) return ApiReply::error(400, "'existing_agent_token' must be text or null");
        if (v.is_string()) existing = v.get<std::string>();
    }
    auto reg = ctx_.monitor->register_agent(user->id, "account", (*body)["hostname"].get<std::string>(),
                                            optional_string(*body, "os_info"), (*body)["version"].get<std::string>(),
                                            existing);
    return ApiReply::ok({{"success", true},
                         {"agent_id", reg.agent_id},
                         {"agent_token", reg.agent_token},
                         {"api_key", ctx_.accounts->api_key_for(user->id)},
                         {"reused", reg.reused},
                         {"user", user->public_json()}});
}

// Collects in one answer what would otherwise take several requests: averages over the last 30
// days and the ten newest measurements.
ApiReply AccountApi::agent_overview(const ApiRequest& req) {
    ApiReply error;
    auto user = authenticate(req, error);
    if (!user) return error;
    return ApiReply::ok({{"success", true},
                         {"user", user->public_json()},
                         {"tariff", user->tariff_json()},
                         {"agents", ctx_.monitor->agents_of_user(user->id)},
                         {"stats", ctx_.accounts->stats(user->id, 30)},
                         {"recent", ctx_.accounts->recent(user->id, 10)}});
}

ApiReply AccountApi::history(const ApiRequest& req) {
    ApiReply error;
    auto user = authenticate(req, error);
    if (!user) return error;
    int64_t limit = 0, page = 0;
    // The bounds also protect the offset computed in the store: a page of at least 1 keeps it from
    // going negative, and the largest values give (1000000 - 1) * 500 = 499999500.
    if (!int_param(req, "limit", 30, 1, 500, limit, error) || !int_param(req, "page", 1, 1, 1000000, page, error)) {
        return error;
    }
    // The store's result already holds "success" and the paging fields, so it is not wrapped
    // again.
    return ApiReply::ok(ctx_.accounts->history(user->id, limit, page));
}

ApiReply AccountApi::save_measurement(const ApiRequest& req) {
    ApiReply error;
    auto user = authenticate(req, error);
    if (!user) return error;
    auto body = parse_json_object(req, error);
    double dl = 0, ul = 0, ping = 0, jitter = 0;
    if (!body || !require_number(*body, "dl", dl, error) || !require_number(*body, "ul", ul, error) ||
        !require_number(*body, "ping", ping, error)) {
        return error;
    }
    // `jitter` may be left out and then counts as 0, but when present it has to pass the same
    // number check as the required fields.
    if (body->contains("jitter") && !require_number(*body, "jitter", jitter, error)) return error;
    // "network_name" becomes the measurement's provider, the name that the provider lists group
    // by. The whole body is stored as well, so fields without a column of their own are kept.
    int64_t id =
        ctx_.accounts->save_measurement(user->id, dl, ul, ping, jitter, optional_string(*body, "network_name"),
                                        optional_string(*body, "city"), optional_string(*body, "network_type"), *body);
    return ApiReply::ok({{"success", true}, {"measurement_id", id}});
}

ApiReply AccountApi::stats(const ApiRequest& req) {
    ApiReply error;
    auto user = authenticate(req, error);
    if (!user) return error;
    int64_t period = 0;
    if (!int_param(req, "period", 30, 1, 3650, period, error)) return error;
    return ApiReply::ok({{"success", true}, {"period", period}, {"stats", ctx_.accounts->stats(user->id, period)}});
}

ApiReply AccountApi::providers_top(const ApiRequest& req) {
    ApiReply error;
    // The sign-in only opens the door here: the averages cover measurements of all accounts, not
    // just the caller's.
    if (!authenticate(req, error)) return error;
    int64_t limit = 0;
    if (!int_param(req, "limit", 30, 1, 500, limit, error)) return error;
    return ApiReply::ok({{"success", true},
                         {"type", req.param("type")},
                         {"city", req.param("city")},
                         {"providers", ctx_.accounts->providers("", req.param("city"), limit)}});
}

ApiReply AccountApi::provider_detail(const ApiRequest& req) {
    ApiReply error;
    if (!authenticate(req, error)) return error;
    // Checked separately so that a missing id is reported as such; the default of 0 passed below
    // therefore never comes into play.
    if (!req.has_param("id")) return ApiReply::error(400, "parameter 'id' is required");
    int64_t id = 0;
    if (!int_param(req, "id", 0, 1, INT64_MAX, id, error)) return error;
    // The id is that of a measurement row, as handed out by the provider list; an id without a
    // row, or whose row names no provider, ends in the 404.
    auto detail = ctx_.accounts->provider_detail(id);
    if (!detail) return ApiReply::error(404, "unknown provider");
    return ApiReply::ok({{"success", true}, {"provider", *detail}});
}

ApiReply AccountApi::provider_cities(const ApiRequest& req) {
    ApiReply error;
    if (!authenticate(req, error)) return error;
    return ApiReply::ok({{"success", true}, {"type", req.param("type")}, {"cities", ctx_.accounts->cities("")}});
}

ApiReply AccountApi::geo_city(const ApiRequest& req) {
    ApiReply error;
    if (!authenticate(req, error)) return error;
    // Every client of the dev service is on loopback; answer one fixed city.
    return ApiReply::ok({{"success", true}, {"city", "Москва"}, {"country", "RU"}});
}

ApiReply AccountApi::review_save(const ApiRequest& req) {
    ApiReply error;
    auto user = authenticate(req, error);
    if (!user) return error;
    auto body = parse_json_object(req, error);
    if (!body) return error;
    // An empty object is the only content refused; anything else in the object is stored as it
    // came.
    if (body->empty()) return ApiReply::error(400, "the review is empty");
    return ApiReply::ok({{"success", true}, {"review_id", ctx_.accounts->save_review(user->id, *body)}});
}

}  // namespace nimbrel::devservice
