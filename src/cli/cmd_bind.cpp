#include "agent/binding.h"
#include "cli/cli.h"
#include "core/config.h"
#include "platform/console.h"

namespace nimbrel::cli {

int cmd_bind(Session& s, const std::vector<std::string>& args) {
    std::string error;
    auto opts = parse_options(args, {{"--key", true}}, error);
    if (!opts) {
        s.err << "nimbrel-cli bind: " << error << '\n';
        return EXIT_USAGE;
    }
    // Without --key the key is read like a password, so it stays out of the process list and shell history.
    std::string key = opts->count("--key") ? opts->at("--key") : platform::read_secret_line("API-ключ: ").value_or("");
    auto result = agent::key_connect(s.config(), s.api(), key);
    if (!result.ok) {
        s.err << "nimbrel-cli bind: " << s.safe(result.message) << '\n';
        return result.input_error ? EXIT_USAGE : EXIT_FAILED;
    }
    if (!s.stored("bind", "привязка не сохранена, настройки не записаны")) return EXIT_FAILED;
    s.out << "Устройство привязано по API-ключу, agent_id " << printable(s.config().get_string("agent_id")) << '\n';
    return EXIT_OK;
}

}  // namespace nimbrel::cli
