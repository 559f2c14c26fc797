// nimbrel-cli: the core without a window. Each command lives in its own cmd_*.cpp; add one line below for a new one.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/config.h"
#include "core/constants.h"
#include "core/crash_log.h"
#include "core/files.h"

namespace nimbrel::cli {
namespace {

// The order here is the order of the usage text. A command without parameters gives "" as its
// usage, not null, because the printing code reads the first character.
const Command COMMANDS[] = {
    {"test", "[--server URL] [--seconds N] [--threads N] [--ipv4 | --ipv6] [--json]",
     "замер скорости (Ctrl-C — отмена); --ipv4 или --ipv6 — только по этому протоколу", cmd_test},
    {"servers", "[--ipv4 | --ipv6] [--json]",
     "список серверов замера (по одному в строке или JSON); --ipv4 или --ipv6 — только с адресом этого протокола",
     cmd_servers},
    {"login", "--email E", "вход в аккаунт; в режиме агента также привязка устройства", cmd_login},
    {"bind", "[--key K]", "привязка устройства по API-ключу (без --key ключ читается со входа)", cmd_bind},
    {"logout", "", "выход и отвязка устройства на этом компьютере", cmd_logout},
    {"agent", "[--tick-ms N]", "фоновый агент без окна: пульс, удалённые команды и отчёты (до SIGTERM)", cmd_agent},
    {"history", "[--since ГГГГ-ММ-ДД] [--limit N] [--json | --csv]",
     "журнал замеров этого компьютера, старые сначала: таблица, JSON-массив или CSV (RFC 4180); --limit — N последних",
     cmd_history},
    {"settings", "[КЛЮЧ [ЗНАЧЕНИЕ]]",
     "настройки: без слов — список, с ключом — значение, с ключом и значением — изменение (учётные данные не "
     "показываются и не меняются)",
     cmd_settings},
};

void print_usage(std::ostream& os) {
    os << "использование: nimbrel-cli КОМАНДА [ПАРАМЕТРЫ]\n\nкоманды:\n";
    // The space is written only if the usage is not empty, so "logout" gets no trailing blank.
    for (const auto& c : COMMANDS)
        os << "  " << c.name << (*c.usage ? " " : "") << c.usage << "\n      " << c.summary << '\n';
    os << "\nкоды выхода: 0 — успех, 1 — операция не удалась, 2 — неверный вызов или пустой ввод\n";
}

// Expects the arguments without the program name. The built-in words are tested before the table,
// so a command named "help" there would never be reached.
int dispatch(Session& session, const std::vector<std::string>& argv) {
    // A call without a command is an error: usage on standard error and a failing code, while
    // requested help goes to standard output with success.
    if (argv.empty()) {
        print_usage(session.err);
        return EXIT_USAGE;
    }
    const std::string& name = argv[0];
    if (name == "help" || name == "--help" || name == "-h") {
        print_usage(session.out);
        return EXIT_OK;
    }
    if (name == "--version") {
        session.out << "nimbrel-cli " << APP_VERSION << '\n';
        return EXIT_OK;
    }
    for (const auto& c : COMMANDS) {
        if (name != c.name) continue;
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        // Help wins wherever it stands, even in the place of an option's value: "test --server -h"
        // prints the help and measures nothing.
        for (const auto& a : args) {
            if (a == "--help" || a == "-h") {
                session.out << "использование: nimbrel-cli " << c.name << (*c.usage ? " " : "") << c.usage << "\n  "
                            << c.summary << '\n';
                return EXIT_OK;
            }
        }
        return c.run(session, args);
    }
    session.err << "nimbrel-cli: неизвестная команда «" << name << "»\n\n";
    print_usage(session.err);
    return EXIT_USAGE;
}

}  // namespace
}  // namespace nimbrel::cli

int main(int argc, char** argv) {
    using namespace nimbrel;
    // Declared outside the try block because the handler below still needs it to filter the
    // description.
    cli::Session session(std::cout, std::cerr);
    try {
        return cli::dispatch(session, std::vector<std::string>(argv + 1, argv + argc));
    } catch (...) {
        // Without the description's line break, which the terminal filter would show as U+FFFD.
        std::string description = core::describe_current_exception();
        while (!description.empty() && description.back() == '\n')
            description.pop_back();
        description = session.safe(description);
        // The folder is looked up afresh instead of through the session's config, so logging does
        // not depend on the settings having loaded. A failure here is swallowed so that the
        // message on standard error still appears and the exit code stays the same.
        try {
            core::CrashLog(core::app_data_dir(CONFIG_FOLDER) / std::string(CRASH_LOG)).log_fatal(description);
        } catch (...) {
        }
        std::cerr << "nimbrel-cli: внутренняя ошибка: " << description << '\n';
        return cli::EXIT_FAILED;
    }
}
