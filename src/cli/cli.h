// What every nimbrel-cli command shares: exit codes, option parsing and the lazily built session.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/ip_family.h"

namespace nimbrel::core {
class Config;
}
namespace nimbrel::api {
class ApiClient;
}

namespace nimbrel::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // the operation ran and did not succeed
inline constexpr int EXIT_USAGE = 2;   // bad command line or empty input; nothing was sent

struct OptionSpec {
    std::string name;  // "--json"
    bool takes_value = false;
};

// "--name value" and "--name=value"; no positional arguments. nullopt with `error` set on anything else.
std::optional<std::map<std::string, std::string>> parse_options(const std::vector<std::string>& args,
                                                                const std::vector<OptionSpec>& specs,
                                                                std::string& error);

// --ipv4 or --ipv6 among parsed options: nullopt for neither, and also, with `error` set, for both.
std::optional<core::IpFamily> family_option(const std::map<std::string, std::string>& options, std::string& error);

// `text` safe to print on a terminal: control characters (ESC, BEL, CR, LF, TAB, DEL and the C1 range) become
// U+FFFD, so a text from a server cannot move the cursor, rewrite the screen or fake a line of output.
std::string printable(std::string_view text);

// The configuration store and the API client, built on first use so that usage errors touch no file.
class Session {
  public:
    Session(std::ostream& out, std::ostream& err);
    ~Session();

    std::ostream& out;
    std::ostream& err;

    core::Config& config();
    api::ApiClient& api();
    // Agent mode unless NBL_APP_MODE says "client" (in any case).
    bool agent_mode() const;
    // A text safe to print: every credential the session knows of is masked, control characters replaced.
    std::string safe(const std::string& text);
    // True when the settings file holds every change; otherwise says so on `err` as "<command>: <what>: why".
    bool stored(const std::string& command, const std::string& what);

  private:
    std::unique_ptr<core::Config> config_;
    std::unique_ptr<api::ApiClient> api_;
};

using CommandFn = int (*)(Session& session, const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* usage;    // the options, e.g. "[--json]"
    const char* summary;  // one line for the command list
    CommandFn run;
};

// One declaration per command file; the dispatch table in main.cpp lists them.
int cmd_servers(Session& session, const std::vector<std::string>& args);
int cmd_login(Session& session, const std::vector<std::string>& args);
int cmd_bind(Session& session, const std::vector<std::string>& args);
int cmd_logout(Session& session, const std::vector<std::string>& args);
int cmd_agent(Session& session, const std::vector<std::string>& args);
int cmd_test(Session& session, const std::vector<std::string>& args);
int cmd_history(Session& session, const std::vector<std::string>& args);
int cmd_settings(Session& session, const std::vector<std::string>& args);

}  // namespace nimbrel::cli
