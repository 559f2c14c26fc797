/*
 * Signs in with an e-mail address from the command line and a password typed at a prompt, then
 * saves the session and prints who is signed in. Success is reported only after the settings are
 * known to be on disk.
 */
#include "agent/binding.h"
#include "api/api_client.h"
#include "api/text.h"
#include "cli/cli.h"
#include "core/config.h"
#include "platform/console.h"

namespace nimbrel::cli {

int cmd_login(Session& s, const std::vector<std::string>& args) {
    std::string error;
    auto opts = parse_options(args, {{"--email", true}}, error);
    if (!opts || !opts->count("--email")) {
        s.err << "nimbrel-cli login: " << (opts ? "нужен параметр --email" : error) << '\n';
        return EXIT_USAGE;
    }
    // The password never comes from the command line, where other users could see it.
    auto password = platform::read_secret_line("Пароль: ");
    // If no password could be read, an empty one is passed on and sign_in decides the outcome.
    auto result = agent::sign_in(s.config(), s.api(), opts->at("--email"), password.value_or(""), s.agent_mode());
    if (!result.ok) {
        s.err << "nimbrel-cli login: " << s.safe(result.message) << '\n';
        return result.input_error ? EXIT_USAGE : EXIT_FAILED;
    }
    if (!s.stored("login", "вход не сохранён, настройки не записаны")) return EXIT_FAILED;
    auto& cfg = s.config();
    s.out << "Вход выполнен: " << printable(cfg.get_string("user_name")) << " <"
          << printable(cfg.get_string("user_email")) << ">\n";
    // In agent mode the device line is always printed; otherwise only when sign_in brought back a
    // non-empty answer.
    if (s.agent_mode())
        s.out << "Устройство привязано, agent_id " << printable(cfg.get_string("agent_id")) << '\n';
    else if (!result.answer.empty())
        s.out << "Устройство перепривязано, agent_id " << printable(cfg.get_string("agent_id")) << '\n';
    return EXIT_OK;
}

}  // namespace nimbrel::cli
