/*
 * Turns raw arguments into checked options and gives commands the settings and API client they
 * share. Both objects are created on first use and then kept, and asking for the client opens the
 * settings too. Error text goes through safe(), which masks the credentials of the opened settings
 * and then replaces control characters.
 */
#include <cctype>
#include <cstdlib>

#include "api/api_client.h"
#include "api/secret_mask.h"
#include "cli/cli.h"
#include "core/config.h"

namespace nimbrel::cli {

// Stops at the first bad argument with nullopt and a filled error. A flag is stored with an empty
// value, so callers test for its presence, not its text. Both "--seconds 5" and "--seconds=5" give
// "5" under "--seconds".
std::optional<std::map<std::string, std::string>> parse_options(const std::vector<std::string>& args,
                                                                const std::vector<OptionSpec>& specs,
                                                                std::string& error) {
    std::map<std::string, std::string> found;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            // The value is taken before name is cut, as the text after "=" is lost then. "--json="
            // gives a present but empty value, so a flag still refuses it.
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionSpec* spec = nullptr;
        for (const auto& s : specs)
            if (s.name == name) spec = &s;
        if (!spec) {
            error = name.rfind("-", 0) == 0 ? "неизвестный параметр " + name : "лишний аргумент " + name;
            return std::nullopt;
        }
        if (found.count(name)) {
            error = "параметр " + name + " указан дважды";
            return std::nullopt;
        }
        if (spec->takes_value && !value) {
            if (i + 1 >= args.size()) {
                error = "параметру " + name + " нужно значение";
                return std::nullopt;
            }
            // Advancing i keeps the loop from parsing the value as an argument of its own.
            value = args[++i];
        } else if (!spec->takes_value && value) {
            error = "параметр " + name + " не принимает значения";
            return std::nullopt;
        }
        found[name] = value.value_or("");
    }
    return found;
}

// The result is nullopt both for no preference and for a conflict. Only a conflict sets error, so
// callers pass it in empty and check it afterwards.
std::optional<core::IpFamily> family_option(const std::map<std::string, std::string>& options, std::string& error) {
    const bool v4 = options.count("--ipv4") > 0, v6 = options.count("--ipv6") > 0;
    if (v4 && v6) {
        error = "--ipv4 и --ipv6 исключают друг друга";
        return std::nullopt;
    }
    if (v4) return core::IpFamily::IPV4;
    if (v6) return core::IpFamily::IPV6;
    return std::nullopt;
}

Session::Session(std::ostream& o, std::ostream& e) : out(o), err(e) {}
Session::~Session() = default;

core::Config& Session::config() {
    if (!config_) config_ = std::make_unique<core::Config>();
    return *config_;
}

api::ApiClient& Session::api() {
    if (!api_) {
        // The callback keeps this, so the session must outlive the client and stay at its address.
        api_ = std::make_unique<api::ApiClient>(
            config(), [this](const std::string& line) { err << "nimbrel-cli: " << printable(line) << '\n'; });
    }
    return *api_;
}

// Only CLIENT, in any letter case, turns agent mode off; an unset variable becomes "" and so means
// agent mode.
bool Session::agent_mode() const {
    const char* env = std::getenv("NBL_APP_MODE");
    std::string mode = env ? env : "";
    for (auto& c : mode)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return mode != "CLIENT";
}

// Looks at config_ directly, so reporting an error never opens the settings. Masking comes first,
// while the text still holds the credentials as stored; printable could change characters inside
// them.
std::string Session::safe(const std::string& text) {
    std::vector<std::string> secrets;
    if (config_)
        for (auto key : core::CREDENTIAL_KEYS)
            secrets.push_back(config_->get_string(std::string(key)));
    return printable(api::mask_secrets(text, secrets));
}

// Line breaks and tabs are replaced too, so the result stays on one line: ESC followed by "[2J"
// becomes U+FFFD followed by "[2J".
std::string printable(std::string_view text) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c < 0x20 || c == 0x7F) {
            out.append(REPLACEMENT);
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080…U+009F in UTF-8
            out.append(REPLACEMENT);
            // The second byte belongs to the same character, so C2 85 gives one U+FFFD, while C2
            // A9 passes unchanged.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Reports on saves already tried and does not save by itself, so call it after the changes it is
// to vouch for.
bool Session::stored(const std::string& command, const std::string& what) {
    if (config().saved()) return true;
    err << "nimbrel-cli " << command << ": " << what << ": " << safe(config().last_save_error()) << '\n';
    return false;
}

}  // namespace nimbrel::cli
