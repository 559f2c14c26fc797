/*
 * Connects this machine to an account by email and password or by API key, and undoes that on
 * sign-out. Both ways in reject empty input before any request, then register the host name,
 * system caption and program version through the API client. Refusals come back in a
 * BindingResult, where input_error sets a missing entry apart from a refusal by the service.
 */
#include "agent/binding.h"

#include "agent/identity.h"

#include "api/api_client.h"
#include "api/text.h"
#include "core/config.h"
#include "core/constants.h"
#include "core/format.h"
#include "platform/platform.h"

namespace nimbrel::agent {

namespace {

BindingResult input_error(const char* message) {
    BindingResult r;
    r.input_error = true;
    r.message = message;
    return r;
}

}  // namespace

BindingResult sign_in(core::Config& config, api::ApiClient& api, const std::string& email, const std::string& password,
                      bool agent_mode) {
    // Only the email is trimmed; spaces in a password count as part of it.
    const std::string mail = api::trim(email);
    if (mail.empty() || password.empty()) return input_error("Введите email и пароль");

    BindingResult result;
    auto [signed_in, error] = api.login(mail, password);
    if (!signed_in) {
        result.message = error;
        return result;
    }
    const std::string host = platform::host_name();
    const std::string os = core::os_caption();
    const std::string version(APP_VERSION);

    // Outside agent mode the login alone decides success. A stored agent token leads to a fresh
    // registration, but if that fails, ok stays true and answer is left unset.
    if (!agent_mode) {
        result.ok = true;
        if (!config.get_string("agent_token").empty()) {
            auto [bound, answer] = api.agent_register(host, os, version);
            if (bound) result.answer = answer;
        }
        return result;
    }
    auto [bound, answer] = api.agent_register(host, os, version);
    if (!bound) {
        result.message = api::field_text(answer, "error");
        if (result.message.empty()) result.message = "Не удалось привязать агент. Используйте вкладку «API-ключ».";
        return result;
    }
    result.ok = true;
    result.answer = answer;
    return result;
}

BindingResult key_connect(core::Config&, api::ApiClient& api, const std::string& api_key) {
    const std::string key = api::trim(api_key);
    if (key.empty()) return input_error("Введите API-ключ");
    BindingResult result;
    auto [ok, error] = api.register_with_key(key, platform::host_name(), core::os_caption(), std::string(APP_VERSION));
    result.ok = ok;
    if (!ok) result.message = error.empty() ? "Неверный ключ" : error;
    return result;
}

bool sign_out(core::Config& config, api::ApiClient& api) {
    api.logout_local();
    // All fields go in one update. Its result is kept until the end, so the registry token and
    // autostart are cleared even when storing failed.
    const bool stored = config.update(Json{{"agent_token", ""},
                                           {"agent_id", ""},
                                           {"api_key", ""},
                                           {"user_name", ""},
                                           {"user_email", ""},
                                           {"jwt", ""},
                                           {"refresh_token", ""},
                                           {"autostart", false}});
    clear_registry_token();
    set_autostart(false);
    return stored;
}

}  // namespace nimbrel::agent
