/*
 * Turns the sign-in form into a request on a worker thread, which reports back by putting an event
 * in the queue. Both form paths raise busy_ and lock the screen before the worker starts;
 * on_auth_ok and on_auth_error are the two places that lower it again. The silent check stays
 * outside this cycle and touches neither busy_ nor the screen.
 */
#include "sign_in.h"

#include "aa_entry.h"
#include "agent/binding.h"
#include "api/api_client.h"
#include "api/text.h"
#include "auth_screen.h"
#include "background_threads.h"
#include "core/config.h"
#include "core/event_queue.h"

namespace nimbrel::app {

SignIn::SignIn(SignInDeps deps) : d_(std::move(deps)) {}

void SignIn::do_login() {
    screens::AuthScreen* screen = d_.screen();
    if (busy_ || !screen || !screen->entry_email || !screen->entry_pass) return;
    // Only the email is trimmed; the password is taken as typed, so spaces at either end of it
    // count.
    const std::string email = api::trim(screen->entry_email->get().toStdString());
    const std::string password = screen->entry_pass->get().toStdString();
    if (email.empty() || password.empty()) {
        screen->_auth_error(QStringLiteral("Введите email и пароль"));
        return;
    }
    screen->_auth_error(QString());
    screen->_set_auth_busy(true, QStringLiteral("Подключение…"));
    busy_ = true;
    const bool agent_mode = d_.is_agent;
    // The worker gets its own copies of the typed text, because this method returns without
    // waiting for the request, but it reaches d_ through this, so the SignIn has to outlive it.
    d_.threads.start([this, email, password, agent_mode] {
        agent::BindingResult r = agent::sign_in(d_.cfg, d_.api, email, password, agent_mode);
        if (r.ok)
            d_.msgs.put(core::AuthOkEvent{r.answer});
        else
            d_.msgs.put(core::AuthErrorEvent{r.message});
    });
}

void SignIn::do_key_connect() {
    screens::AuthScreen* screen = d_.screen();
    if (busy_ || !screen || !screen->entry_key) return;
    const std::string key = api::trim(screen->entry_key->get().toStdString());
    if (key.empty()) {
        screen->_auth_error(QStringLiteral("Введите API-ключ"));
        return;
    }
    screen->_auth_error(QString());
    screen->_set_auth_busy(true, QStringLiteral("Проверка ключа…"));
    busy_ = true;
    d_.threads.start([this, key] {
        agent::BindingResult r = agent::key_connect(d_.cfg, d_.api, key);
        // Success carries an empty object here, where do_login passes on the result's answer.
        if (r.ok)
            d_.msgs.put(core::AuthOkEvent{nlohmann::ordered_json::object()});
        else
            d_.msgs.put(core::AuthErrorEvent{r.message});
    });
}

void SignIn::continue_without_account() {
    if (d_.is_agent) return;
    d_.show_shell();
    d_.toast(QStringLiteral("Анонимный режим"),
             QStringLiteral("Замер доступен сразу. Войдите, чтобы сохранять историю."), "info");
}

void SignIn::_silent_auth_check() {
    if (d_.cfg.get_string("jwt").empty()) return;
    api::Reply reply = d_.api.profile();
    // A 200 reply without a filled user object leaves the stored name and email as they are.
    // Statuses other than 200 and 401, such as 503, change nothing and post no event.
    if (reply.status == 200) {
        auto user = reply.body.find("user");
        if (user == reply.body.end() || !user->is_object() || user->empty()) return;
        d_.cfg.update(nlohmann::ordered_json{{"user_name", api::field_text(*user, "name")},
                                             {"user_email", api::field_text(*user, "email")}});
        d_.msgs.put(core::OverviewRefreshEvent{});
    } else if (reply.status == 401) {
        d_.msgs.put(core::SessionExpiredEvent{});
    }
}

void SignIn::on_auth_ok() {
    busy_ = false;
    if (screens::AuthScreen* screen = d_.screen()) screen->_set_auth_busy(false);
    d_.show_shell();
    if (d_.is_agent)
        d_.toast(QStringLiteral("Агент подключён"), QStringLiteral("Устройство привязано к личному кабинету."),
                 "success");
    else
        d_.toast(QStringLiteral("Вы вошли в аккаунт"), QStringLiteral("Замеры будут сохраняться в истории."),
                 "success");
}

void SignIn::on_auth_error(const std::string& message) {
    // Lowered before the screen is looked at: with the screen gone, the early return would
    // otherwise leave every later sign-in refused.
    busy_ = false;
    screens::AuthScreen* screen = d_.screen();
    if (!screen) return;
    screen->_set_auth_busy(false);
    screen->_auth_error(QString::fromStdString(message));
}

}  // namespace nimbrel::app
