/*
 * Forgets the credentials and the device binding on this computer, and reports success only once
 * the settings file holds the change, because until then the tokens remain on disk.
 */
#include "agent/binding.h"
#include "cli/cli.h"

namespace nimbrel::cli {

int cmd_logout(Session& s, const std::vector<std::string>& args) {
    std::string error;
    if (!parse_options(args, {}, error)) {
        s.err << "nimbrel-cli logout: " << error << '\n';
        return EXIT_USAGE;
    }
    agent::sign_out(s.config(), s.api());
    if (!s.stored("logout", "не удалось записать настройки, токены остались на диске")) return EXIT_FAILED;
    s.out << "Выход выполнен: токены, API-ключ и привязка устройства удалены на этом компьютере\n";
    return EXIT_OK;
}

}  // namespace nimbrel::cli
