/*
 * Carries out the named admin operations on the account, monitor and release stores, for both the
 * command line and the HTTP route. run() compares the name with one group of commands after
 * another; a group reads its arguments through get_text and get_int, calls a store and returns a
 * status with a JSON body. A bad argument fills a shared error result, which run() returns at
 * once, before the store is changed. The argument helpers accept JSON null as absent, and integers
 * also as text, because query parameters have no other type.
 */
#include "admin_ops.h"

#include "account_store.h"
#include "crypto.h"
#include "monitor_store.h"
#include "release_store.h"

namespace nimbrel::devservice {
namespace {

AdminResult fail(int status, const std::string& message) {
    return {status, {{"error", message}}};
}

// Returns false only when error has been filled. An absent optional argument returns true and
// leaves out untouched, so a default already in it survives. An empty text is refused for a
// required argument but accepted for an optional one.
bool get_text(const nlohmann::json& args, const char* key, std::string& out, bool required, AdminResult& error) {
    if (!args.contains(key) || args[key].is_null()) {
        if (required) error = fail(400, std::string("'") + key + "' is required");
        return !required;
    }
    if (!args[key].is_string() || (required && args[key].get<std::string>().empty())) {
        error = fail(400, std::string("'") + key + "' must be a non-empty text");
        return false;
    }
    out = args[key].get<std::string>();
    return true;
}

// Absence is not an error here: out stays empty and the caller decides whether the value was
// needed.
bool get_int(const nlohmann::json& args, const char* key, std::optional<int64_t>& out, AdminResult& error) {
    if (!args.contains(key) || args[key].is_null()) return true;
    const auto& v = args[key];
    if (v.is_number_integer()) {
        out = v.get<int64_t>();
        return true;
    }
    // Integers in text come from the query string: "42" gives 42. Text that stoll cannot convert,
    // such as "-" or a number beyond int64, throws; the empty catch lets it fall through to the
    // same 400 as other wrong values.
    if (v.is_string() && !v.get<std::string>().empty() &&
        v.get<std::string>().find_first_not_of("-0123456789") == std::string::npos) {
        try {
            out = std::stoll(v.get<std::string>());
            return true;
        } catch (const std::exception&) {
        }
    }
    error = fail(400, std::string("'") + key + "' must be an integer");
    return false;
}

}  // namespace

nlohmann::json AdminOps::seed_demo() {
    std::string password = random_hex(12);
    // The tariff and the sample measurements are written only when the account is first created,
    // so repeated runs do not pile up samples. On later runs only the password changes.
    auto user = accounts_.find_user_by_email(kDemoEmail);
    if (!user) {
        user = accounts_.create_user(kDemoEmail, "Демо", password);
        // The second call finds the account the other process made and takes the set_password
        // branch, so the password returned is one that works.
        if (!user) return seed_demo();  // created meanwhile by another process
        accounts_.set_tariff(user->id, "Демо", 30);
        struct Sample {
            double dl, ul, ping;
            const char* provider;
            const char* city;
        };
        for (const Sample& s :
             {Sample{94.5, 41.2, 8.4, "Nimbrel Dev 1", "Москва"}, Sample{187.3, 92.8, 6.1, "Nimbrel Dev 1", "Москва"},
              Sample{48.9, 17.5, 23.7, "Nimbrel Dev 2", "Казань"}}) {
            accounts_.save_measurement(user->id, s.dl, s.ul, s.ping, 1.2, s.provider, s.city, "ETHERNET",
                                       {{"dl", s.dl}, {"ul", s.ul}, {"ping", s.ping}, {"network_name", s.provider}});
        }
    } else {
        accounts_.set_password(user->id, password);
    }
    return {{"email", kDemoEmail}, {"password", password}, {"api_key", accounts_.api_key_for(user->id)}};
}

AdminResult AdminOps::run(const std::string& name, const nlohmann::json& args_in) {
    // Null counts as "no arguments"; any other value that is not an object is refused, since the
    // lookups below need one.
    const nlohmann::json args = args_in.is_null() ? nlohmann::json::object() : args_in;
    if (!args.is_object()) return fail(400, "arguments must be a JSON object");
    AdminResult error;

    if (name == "seed-demo") return {200, seed_demo()};

    // Both commands create a missing account. They differ for an existing one: create-user refuses
    // it, create-key goes on and adds a key to it.
    if (name == "create-user" || name == "create-key") {
        std::string email, user_name, password;
        if (!get_text(args, "email", email, true, error) || !get_text(args, "name", user_name, false, error) ||
            !get_text(args, "password", password, false, error)) {
            return error;
        }
        nlohmann::json out = {{"email", email}};
        auto user = accounts_.find_user_by_email(email);
        if (!user) {
            // A password is returned only if it was generated here; one given by the caller is not
            // echoed. The command line has no option for it, so accounts created there get a
            // generated one.
            bool generated = password.empty();
            if (generated) password = random_hex(12);
            user = accounts_.create_user(email, user_name.empty() ? email.substr(0, email.find('@')) : user_name,
                                         password);
            if (!user) return fail(409, "the account was created meanwhile; repeat the command");
            if (generated) out["password"] = password;
        } else if (name == "create-user") {
            return fail(400, "an account with this e-mail exists");
        }
        out["user_id"] = user->id;
        if (name == "create-key") out["api_key"] = accounts_.create_api_key(user->id);
        return {200, out};
    }

    // These three share the account lookup, so an unknown e-mail answers 404 for each of them
    // before the remaining arguments are read.
    if (name == "set-token-ttl" || name == "expire-tokens" || name == "set-tariff") {
        std::string email;
        if (!get_text(args, "email", email, true, error)) return error;
        auto user = accounts_.find_user_by_email(email);
        if (!user) return fail(404, "no account " + email);
        if (name == "set-token-ttl") {
            std::optional<int64_t> seconds;
            if (!get_int(args, "seconds", seconds, error)) return error;
            // The upper bound is 31,536,000 seconds. A missing value gets the same message as one
            // out of range.
            if (!seconds || *seconds < 1 || *seconds > 365LL * 24 * 3600) {
                return fail(400, "'seconds' must be an integer from 1 to one year");
            }
            accounts_.set_token_ttl(user->id, *seconds);
            return {200, {{"email", email}, {"token_ttl", *seconds}}};
        }
        if (name == "set-tariff") {
            std::string tariff;
            std::optional<int64_t> days;
            if (!get_text(args, "name", tariff, true, error) || !get_int(args, "days_left", days, error)) return error;
            accounts_.set_tariff(user->id, tariff, days);
            // The account is read again because user was loaded before the change and would still
            // show the old tariff.
            return {200, {{"email", email}, {"tariff", accounts_.find_user(user->id)->tariff_json()}}};
        }
        // Only expire-tokens gets this far; the other two names have returned above.
        return {200, {{"email", email}, {"expired", accounts_.expire_access_tokens(user->id)}}};
    }

    if (name == "queue") {
        std::optional<int64_t> agent_id;
        std::string type;
        if (!get_int(args, "agent_id", agent_id, error) || !get_text(args, "type", type, true, error)) return error;
        if (!agent_id) return fail(400, "'agent_id' is required");
        // Absent params become an empty object, while an explicit null is neither text nor object
        // and is refused below.
        nlohmann::json params = args.value("params", nlohmann::json::object());
        if (params.is_string()) {
            // A text is kept as the client would receive it; a JSON object text is decoded.
            auto parsed = nlohmann::json::parse(params.get<std::string>(), nullptr, false);
            // Text such as "[1]" is valid JSON but no object, so it is queued as the text itself,
            // just like malformed JSON.
            if (!parsed.is_discarded() && parsed.is_object()) params = parsed;
        } else if (!params.is_object()) {
            return fail(400, "'params' must be a JSON object");
        }
        auto command = monitor_.queue_command(*agent_id, type, params);
        if (!command) return fail(404, "no agent " + std::to_string(*agent_id));
        return {200, *command};
    }

    if (name == "publish") {
        PublishRequest req;
        std::string file, channel, platform, file_size_text;
        std::optional<int64_t> file_size;
        if (!get_text(args, "file", file, true, error) || !get_text(args, "version", req.version, true, error) ||
            !get_text(args, "channel", channel, false, error) || !get_text(args, "platform", platform, false, error) ||
            !get_text(args, "title", req.title, false, error) || !get_text(args, "notes", req.notes, false, error) ||
            !get_text(args, "file_name", req.advertised_file_name, false, error) ||
            !get_text(args, "sha256", req.advertised_sha256, false, error) ||
            !get_int(args, "file_size", file_size, error)) {
            return error;
        }
        req.file = file;
        // Channel and platform are assigned only if given, so the defaults of PublishRequest stay
        // in force otherwise.
        if (!channel.empty()) req.channel = channel;
        if (!platform.empty()) req.platform = platform;
        if (file_size) req.advertised_size = *file_size;
        if (args.contains("mandatory")) {
            // Text is not converted here: over HTTP this argument needs a POST body, because a
            // query value "true" is a string.
            if (!args["mandatory"].is_boolean()) return fail(400, "'mandatory' must be a boolean");
            req.mandatory = args["mandatory"].get<bool>();
        }
        std::string message;
        auto release = releases_.publish(req, message);
        if (!release) return fail(400, message);
        return {200, release->to_json(origin_)};
    }

    // The listings read their arguments before the name is checked, so a malformed limit answers
    // 400 even for an unknown command.
    std::optional<int64_t> agent_id, limit;
    if (!get_int(args, "agent_id", agent_id, error) || !get_int(args, "limit", limit, error)) return error;
    // Absent, zero and negative limits all mean 100 rows. Agents, commands and releases are listed
    // without it.
    int64_t rows = limit && *limit > 0 ? *limit : 100;
    if (name == "agents") return {200, monitor_.list_agents()};
    if (name == "heartbeats") return {200, monitor_.list_heartbeats(agent_id, rows)};
    if (name == "results") return {200, monitor_.list_results(agent_id, rows)};
    if (name == "commands") return {200, monitor_.list_commands(agent_id)};
    if (name == "releases") return {200, releases_.list(origin_)};
    // admin_cli.cpp recognizes an unknown command by the opening words of this message.
    return fail(404, "unknown admin command '" + name + "'");
}

}  // namespace nimbrel::devservice
