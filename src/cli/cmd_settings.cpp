// The user-facing settings from the terminal: list, read one, or set one within what the settings page allows.
// Credentials, identities and the program's own bookkeeping are not settings and are refused.
#include <algorithm>
#include <charconv>

#include "cli/cli.h"
#include "core/config.h"

namespace nimbrel::cli {

namespace {

struct Setting {
    const char* key;
    enum class Kind { BOOL, INT, CHOICE, TEXT } kind;
    long long min = 0, max = 0;             // INT
    std::vector<std::string> choices = {};  // CHOICE
};

const std::vector<Setting>& SETTINGS() {
    static const std::vector<Setting> settings = {
        {"autostart", Setting::Kind::BOOL},
        {"minimize_to_tray", Setting::Kind::BOOL},
        {"bg_monitor", Setting::Kind::BOOL},
        {"theme", Setting::Kind::CHOICE, 0, 0, {"Системная", "Тёмная", "Светлая"}},
        {"server_mode", Setting::Kind::CHOICE, 0, 0, {"auto", "manual"}},
        {"server_id", Setting::Kind::TEXT},
        // The engine holds a phase between 4 and 30 s and runs 2 to 96 workers whatever the file says.
        {"test_seconds", Setting::Kind::INT, 4, 30},
        {"threads", Setting::Kind::INT, 2, 96},
        {"ip_family", Setting::Kind::CHOICE, 0, 0, {"auto", "ipv4", "ipv6"}},
        {"history_days", Setting::Kind::INT, 1, 36500},
    };
    return settings;
}

const Setting* find(const std::string& key) {
    for (const auto& s : SETTINGS())
        if (key == s.key) return &s;
    return nullptr;
}

std::string shown(const core::Json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

core::Json default_of(const Setting& s) {
    if (std::string(s.key) == "history_days") return 365;
    return core::Config::DEFAULTS().value(s.key, core::Json(nullptr));
}

// The value as it is stored, or nullopt with `error` set.
std::optional<core::Json> parse(const Setting& s, const std::string& text, std::string& error) {
    switch (s.kind) {
        case Setting::Kind::BOOL:
            if (text == "true") return true;
            if (text == "false") return false;
            error = "ждёт true или false";
            return std::nullopt;
        case Setting::Kind::INT: {
            long long n = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (ec == std::errc() && end == text.data() + text.size() && n >= s.min && n <= s.max) return n;
            error = "ждёт целое число от " + std::to_string(s.min) + " до " + std::to_string(s.max);
            return std::nullopt;
        }
        case Setting::Kind::CHOICE: {
            if (std::find(s.choices.begin(), s.choices.end(), text) != s.choices.end()) return text;
            error = "ждёт одно из:";
            for (const auto& c : s.choices)
                error += " " + c;
            return std::nullopt;
        }
        case Setting::Kind::TEXT:
            if (text.size() <= 200 && printable(text) == text) return text;
            error = "ждёт текст до 200 байт без управляющих знаков";
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

int cmd_settings(Session& s, const std::vector<std::string>& args) {
    if (args.size() > 2 || (!args.empty() && args[0].starts_with("--"))) {
        s.err << "nimbrel-cli settings: ждёт не больше двух слов: КЛЮЧ и ЗНАЧЕНИЕ\n";
        return EXIT_USAGE;
    }
    if (args.empty()) {
        for (const auto& setting : SETTINGS())
            s.out << setting.key << " = " << printable(shown(s.config().get(setting.key, default_of(setting)))) << '\n';
        return EXIT_OK;
    }
    const Setting* setting = find(args[0]);
    if (!setting) {
        // Never echoes a value: the refused key may be a credential the user meant to paste.
        s.err << "nimbrel-cli settings: «" << printable(args[0]) << "» — не настройка (список: nimbrel-cli settings)\n";
        return EXIT_USAGE;
    }
    if (args.size() == 1) {
        s.out << printable(shown(s.config().get(setting->key, default_of(*setting)))) << '\n';
        return EXIT_OK;
    }
    std::string error;
    std::optional<core::Json> value = parse(*setting, args[1], error);
    if (!value) {
        s.err << "nimbrel-cli settings: " << setting->key << " " << error << '\n';
        return EXIT_USAGE;
    }
    core::Json change = {{setting->key, *value}};
    // A theme chosen by hand stays chosen, as on the settings page.
    if (std::string(setting->key) == "theme") change["theme_locked"] = true;
    s.config().update(change);
    return s.stored("settings", setting->key) ? EXIT_OK : EXIT_FAILED;
}

}  // namespace nimbrel::cli
