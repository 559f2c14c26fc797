// nimbrel-cli as a user runs it: a separate process against the dev service, with its own data folder.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <sstream>

#include "api_env.h"
#include "support/cli_process.h"
#include "support/small_disk.h"

namespace nimbrel::testing {
namespace {

using test_support::CliRun;
using test_support::slurp;
using test_support::SmallDisk;

// Drives the sign-in, binding and sign-out commands as child processes and judges each by its exit
// code, its two output streams and the settings it leaves behind. Settings are read back inside
// the test process, which works because parent and child share the same LOCALAPPDATA. What the
// service received is checked through its journal. The exit codes expected here are 0 for done, 1
// for an operation that failed and 2 for a command line or input that cannot be used.
class CliTest : public ApiTest {
  protected:
    // Runs the program with the test's environment (LOCALAPPDATA, NBL_SITE_URL, NBL_CA_BUNDLE) and `input` on
    // standard input, which is then not a terminal.
    CliRun run(const std::vector<std::string>& args, const std::string& input = "") {
        // The choice is made at each call, so a test can move the stream files by setting io_dir
        // before its first run. LOCALAPPDATA has to be set when io_dir is empty, as a path cannot
        // be built from a null pointer.
        return test_support::run_program(
            NBL_CLI_PATH, args, io_dir.empty() ? std::filesystem::path(std::getenv("LOCALAPPDATA")) : io_dir, input);
    }

    // What the program stored, read the way the application reads it.
    core::Json stored() {
        // A new Config for each call, so the values come from what the child has just written and
        // not from an object loaded before it ran.
        core::Config fresh;
        return fresh.all();
    }

    // Where the program's standard streams are kept; empty: the data folder's parent.
    std::filesystem::path io_dir;
};

TEST_F(CliTest, ServersListsOnePerLineOrJson) {
    auto plain = run({"servers"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    auto listed = run({"servers", "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    json servers = json::parse(listed.out);
    ASSERT_TRUE(servers.is_array());
    ASSERT_FALSE(servers.empty());
    std::istringstream lines(plain.out);
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
        // Stops before servers[n] can run past the array. With 3 servers a fourth line fails here
        // at n = 3, while a missing line leaves n = 2 for the count after the loop. Both runs have
        // to list the servers in the same order.
        ASSERT_LT(n, servers.size());
        EXPECT_NE(line.find(servers[n]["server"].get<std::string>()), std::string::npos) << line;
        ++n;
    }
    EXPECT_EQ(n, servers.size());
}

TEST_F(CliTest, BadInvocationsExitWithTwoAndSendNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    };
    // Input matters as much as arguments: "\n" is a password line that is empty, while "" is input
    // that ends at once. The blank e-mail comes with a usable password, so the address alone is
    // the reason for refusal.
    const Case cases[] = {
        {"no_command", {}, ""},
        {"unknown_command", {"frobnicate"}, ""},
        {"unknown_option", {"servers", "--xml"}, ""},
        {"login_without_email", {"login"}, "secret\n"},
        {"login_missing_value", {"login", "--email"}, ""},
        {"login_empty_password", {"login", "--email", "a@b.example"}, "\n"},
        {"login_blank_email", {"login", "--email", "   "}, "pw\n"},
        {"bind_blank_key", {"bind", "--key", "  "}, ""},
        {"bind_no_key_on_input", {"bind"}, ""},
        {"logout_extra_argument", {"logout", "now"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.args, c.input);
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    // Counted once after the loop, so a request sent by one of the ten cases is noticed here,
    // though without that case's name.
    EXPECT_EQ(journal().size(), 0u);
}

TEST_F(CliTest, LoginInAgentModeSignsInAndBindsTheDevice) {
    ::setenv("NBL_APP_MODE", "agent", 1);
    // The address is padded with two spaces in front and one behind, while the request body below
    // holds it bare, so trimming is tested too. NBL_APP_MODE is unset before the first ASSERT,
    // which returns on failure and would leave it set for later tests.
    auto r = run({"login", "--email", "  " + svc.demo().email + " "}, svc.demo().password + "\n");
    ::unsetenv("NBL_APP_MODE");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find(svc.demo().password), std::string::npos);
    EXPECT_EQ(r.err.find(svc.demo().password), std::string::npos);

    json login = only("/api/mobile/auth/login");
    EXPECT_EQ(json::parse(login["body"].get<std::string>()),
              (json{{"email", svc.demo().email}, {"password", svc.demo().password}}));
    json bind = only("/api/mobile/agent/register");
    EXPECT_TRUE(json::parse(bind["body"].get<std::string>())["existing_agent_token"].is_null());

    auto cfg = stored();
    EXPECT_FALSE(cfg["jwt"].get<std::string>().empty());
    EXPECT_FALSE(cfg["agent_token"].get<std::string>().empty());
    // A literal, so it has to change together with the version the program records.
    EXPECT_EQ(cfg["registered_version"], "2.2.0");
}

TEST_F(CliTest, WrongPasswordFailsWithTheServiceMessage) {
    auto r = run({"login", "--email", svc.demo().email}, "not-the-password\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find("not-the-password"), std::string::npos);
    EXPECT_EQ(stored()["jwt"], "");
}

TEST_F(CliTest, BindWithKeyThenLogoutClearsEverything) {
    auto bound = run({"bind", "--key", svc.demo().api_key});
    ASSERT_EQ(bound.exit_code, 0) << bound.err;
    EXPECT_EQ(header_of(only("/cli_monitor_api.php"), "X-API-KEY"), svc.demo().api_key);
    EXPECT_FALSE(stored()["agent_token"].get<std::string>().empty());

    // The key may also come on standard input, out of the process list.
    auto from_input = run({"bind"}, svc.demo().api_key + "\n");
    EXPECT_EQ(from_input.exit_code, 0) << from_input.err;

    // Signing in on top of the binding gives logout account fields to clear as well as the
    // device's own. The journal is then emptied, so the zero count at the end covers logout alone.
    auto signed_in = run({"login", "--email", svc.demo().email}, svc.demo().password + "\n");
    ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err;
    ASSERT_TRUE(svc.clear_journal());

    auto out = run({"logout"});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    auto cfg = stored();
    for (const char* key : {"agent_token", "agent_id", "api_key", "user_name", "user_email", "jwt", "refresh_token"})
        EXPECT_EQ(cfg[key], "") << key;
    EXPECT_EQ(cfg["autostart"], false);
    EXPECT_EQ(journal().size(), 0u) << "signing out is local only";
}

TEST_F(CliTest, BindingAnswerWithoutTokenIsAFailure) {
    // One registration answer claims success but carries no token. The program has to look for the
    // token itself and not rely on `success`.
    ASSERT_GT(
        svc.set_fault(
            {{"endpoint", "/cli_monitor_api.php?action=register"}, {"body_json", {{"success", true}}}, {"times", 1}}),
        0);
    auto r = run({"bind", "--key", svc.demo().api_key});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out.find("Устройство привязано"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(api::NO_AGENT_TOKEN_GIVEN), std::string::npos) << r.err;
    // Nothing of the half-finished binding is kept, not even the key the user gave.
    auto cfg = stored();
    EXPECT_EQ(cfg["agent_token"], "");
    EXPECT_EQ(cfg["api_key"], "");
}

// On a full disk the commands say that nothing was stored, and leave no temporary file behind.
TEST_F(CliTest, FullDiskIsReportedAsAFailure) {
    const auto home = std::filesystem::path(std::getenv("LOCALAPPDATA"));
    // The output files stay on the roomy disk. On the small one the messages this test looks for
    // could not be written once it is full.
    io_dir = home;
    SmallDisk disk(home / "small");
    if (!disk.error.empty()) GTEST_SKIP() << "full-disk case skipped: " << disk.error;
    ::setenv("LOCALAPPDATA", (home / "small").c_str(), 1);
    // Puts the variable back on each way out, including a failed ASSERT. Being declared after
    // `disk`, it is destroyed first, so LOCALAPPDATA no longer points at the small disk when that
    // object goes.
    struct RestoreHome {
        std::filesystem::path home;
        ~RestoreHome() { ::setenv("LOCALAPPDATA", home.c_str(), 1); }
    } restore{home};

    // Both commands run while there is still room, so the failures below have a stored binding and
    // session to preserve.
    ASSERT_EQ(run({"bind", "--key", svc.demo().api_key}).exit_code, 0);
    ASSERT_EQ(run({"login", "--email", svc.demo().email}, svc.demo().password + "\n").exit_code, 0);
    const auto before = stored();
    ASSERT_FALSE(before["jwt"].get<std::string>().empty());
    const auto data = home / "small" / "NimbrelAgent";
    disk.fill();

    auto out = run({"logout"});
    EXPECT_EQ(out.exit_code, 1) << out.out;
    EXPECT_EQ(out.out.find("Выход выполнен"), std::string::npos) << out.out;
    EXPECT_NE(out.err.find("не удалось записать настройки"), std::string::npos) << out.err;
    EXPECT_EQ(stored()["agent_token"], before["agent_token"]) << "the file still holds the binding, as reported";
    EXPECT_FALSE(std::filesystem::exists(data / "config.json.tmp"));

    auto in = run({"login", "--email", svc.demo().email}, svc.demo().password + "\n");
    EXPECT_EQ(in.exit_code, 1) << in.out;
    EXPECT_EQ(in.out.find("Вход выполнен"), std::string::npos) << in.out;
    EXPECT_NE(in.err.find("вход не сохранён"), std::string::npos) << in.err;
    EXPECT_EQ(stored()["jwt"], before["jwt"]);
    EXPECT_FALSE(std::filesystem::exists(data / "config.json.tmp"));

    disk.free();
    // The same command succeeds once there is room, so the earlier failure left a state from which
    // the user can simply try again.
    auto again = run({"logout"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(stored()["agent_token"], "");
    EXPECT_EQ(stored()["jwt"], "");
}

TEST_F(CliTest, WrongKeyFailsWithoutEchoingIt) {
    auto r = run({"bind", "--key", "nbl-wrong-key-0123456789"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find("nbl-wrong-key-0123456789"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace nimbrel::testing
