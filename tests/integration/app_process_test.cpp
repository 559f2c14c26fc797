// The nimbrel program itself, as users start it, on a private X server against the dev service: quitting while
// a request is still on its way, and the relaunch after an update meeting the instance that is quitting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/cli_process.h"
#include "../support/devservice_fixture.h"
#include "../support/private_display.h"
#include "../unit/core/temp_home.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::test_support::exit_status;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class AppProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        if (!display_.start(error)) GTEST_SKIP() << "no private X server: " << error;
        ASSERT_TRUE(service_.start()) << service_.error();
        runtime_ = home_.root() / "runtime";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(home_.data_dir());
        // Opens the main window; closing it ends the program.
        std::ofstream(home_.data_dir() / "config.json")
            << Json{{"agent_token", "stored-agent-token"}, {"minimize_to_tray", false}}.dump();
    }

    void TearDown() override {
        for (pid_t pid : started_) {
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    pid_t start_app(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv_text{NBL_APP_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text{"DISPLAY=" + display_.name(),
                                          "QT_QPA_PLATFORM=xcb",
                                          "LOCALAPPDATA=" + home_.root().string(),
                                          "HOME=" + home_.root().string(),
                                          "XDG_RUNTIME_DIR=" + runtime_.string(),
                                          "XDG_CONFIG_HOME=" + (home_.root() / "xdg").string(),
                                          "NBL_SITE_URL=" + service_.base_url(),
                                          "NBL_CA_BUNDLE=" + service_.ca_path().string(),
                                          "NBL_APP_MODE=AGENT"};
        for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
        const pid_t pid = nimbrel::test_support::spawn_with_env(
            argv_text, env_text, home_.root() / ("app-" + std::to_string(started_.size()) + ".log"));
        started_.push_back(pid);
        return pid;
    }

    // The viewable main window of the program with this process id.
    std::optional<unsigned long> main_window(pid_t pid) {
        auto w = display_.window("Nimbrel Agent", pid);
        if (!w || !w->viewable) return std::nullopt;
        return w->id;
    }

    std::optional<unsigned long> wait_for_window(pid_t pid, std::chrono::milliseconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto w = main_window(pid)) return w;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != 0) return std::nullopt;  // ended without a window
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // The journal entries for `path`, oldest first.
    std::vector<Json> requests(const std::string& path) {
        std::vector<Json> out;
        for (const auto& e : service_.journal(path))
            if (e["path"] == path) out.push_back(e);
        return out;
    }

    nimbrel::testing::TempHome home_;
    nimbrel::test_support::PrivateDisplay display_;
    nimbrel::test_support::DevService service_;
    fs::path runtime_;
    std::vector<pid_t> started_;
};

// The server list is held back by the service; the program is closed while it waits for the answer. It ends
// with 0 and does not wait for that answer (which would keep the instance lock and turn the next start away).
TEST_F(AppProcess, QuitDuringASlowRequestEndsWithoutWaitingForIt) {
    // Shorter than the client's 15-s time-out, so a program that waits for the answer gets one.
    ASSERT_GT(service_.set_fault({{"endpoint", "/api/mobile/servers"}, {"delay_ms", 12000}}), 0);
    const pid_t app = start_app();
    auto window = wait_for_window(app);
    ASSERT_TRUE(window) << "no window";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (requests("/api/mobile/servers").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(requests("/api/mobile/servers").empty()) << "the server list was never asked for";

    display_.close(*window);
    auto status = exit_status(app, 60s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);
    for (const auto& request : requests("/api/mobile/servers"))
        EXPECT_EQ(request["status"], 0) << "the program waited for an answer it had no use for: " << request.dump();
}

// An updated program is started by the old one, which then quits: the new one waits for the instance lock
// instead of leaving at once, and comes up.
TEST_F(AppProcess, UpdatedStartWaitsForTheQuittingInstanceAndComesUp) {
    const pid_t old_app = start_app();
    auto old_window = wait_for_window(old_app);
    ASSERT_TRUE(old_window) << "no window";

    const pid_t new_app = start_app({"--updated"});
    // The old instance is still running: the new one must wait, not leave.
    EXPECT_FALSE(exit_status(new_app, 3s)) << "the updated start left while the old instance was quitting";
    EXPECT_FALSE(main_window(new_app));

    display_.close(*old_window);
    auto old_status = exit_status(old_app, 60s);
    ASSERT_TRUE(old_status);
    EXPECT_EQ(*old_status, 0);

    auto new_window = wait_for_window(new_app);
    ASSERT_TRUE(new_window) << "the updated program did not come up";
    display_.close(*new_window);
    auto new_status = exit_status(new_app, 60s);
    ASSERT_TRUE(new_status);
    EXPECT_EQ(*new_status, 0);
}

}  // namespace
