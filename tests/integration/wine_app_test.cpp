// NimbrelAgent.exe, the window program cross-built for Windows, under Wine on a private X server, against the
// Linux dev service over loopback. Registered by the Windows build, which names the loader, the program and a Wine
// prefix with the X11 driver: NBL_WINE, NBL_WINE_APP, WINEPREFIX; screenshots go to NBL_WINE_SHOTS when set.
// Each start of a Windows program costs seconds, so the cases are few and each checks several things.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_process.h"
#include "support/devservice_fixture.h"
#include "support/private_display.h"
#include "support/read_file.h"
#include "unit/core/temp_home.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::test_support::DevService;
using nimbrel::test_support::exit_status;
using nimbrel::test_support::PrivateDisplay;
using nimbrel::test_support::Shot;
using nimbrel::test_support::slurp;
using nimbrel::test_support::WindowInfo;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string AGENT_TITLE = "Nimbrel Agent 2.2.0";
const std::string CLIENT_TITLE = "Nimbrel App 2.2.0";

// Window-relative points of controls, at the window's fixed size of 1120 × 760.
struct Point {
    int x, y;
};
constexpr Point EMAIL{560, 324};
constexpr Point CONTINUE_WITHOUT_ACCOUNT{560, 616};  // on the client's sign-in screen
constexpr Point NAV_TEST{100, 121}, NAV_SECOND{110, 167}, NAV_JOURNAL{90, 213}, NAV_UPDATES{94, 259},
    NAV_SETTINGS{90, 305};
constexpr Point START_TEST{386, 600};
constexpr Point AUTOSTART_SWITCH{323, 352};      // on the settings page
constexpr Point DOWNLOAD_AND_INSTALL{958, 695};  // on the updates page
constexpr Point UPDATE_NOW{474, 515};            // in the update dialog, 600 × 560

// The same file as a Windows program sees it: Wine maps the root folder to drive Z.
std::string windows_path(const fs::path& p) {
    std::string s = "Z:" + fs::absolute(p).string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Polls `ready` every 100 ms for up to `limit`; the bound only keeps a broken run from hanging.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ready();
}

class WineApp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = new DevService;
        if (!service_->start()) start_error_ = "dev service: " + service_->error();
        display_ = new PrivateDisplay;
        std::string error;
        if (start_error_.empty() && !display_->start(error)) start_error_ = "no private X server: " + error;
        // A system tray on the display, where Wine docks the program's notification icon.
        if (start_error_.empty() && !display_->start_tray_host(error)) start_error_ = "no tray host: " + error;
    }
    static void TearDownTestSuite() {
        delete display_;
        delete service_;
        display_ = nullptr;
        service_ = nullptr;
    }

    void SetUp() override {
        for (const char* name : {"NBL_WINE", "NBL_WINE_APP", "WINEPREFIX"})
            ASSERT_NE(std::getenv(name), nullptr) << name << " is set by the Windows build's test entry";
        ASSERT_TRUE(start_error_.empty()) << start_error_;
        // Wine gives a window program the profile's own LOCALAPPDATA, whatever the environment says: each case
        // starts from an empty data folder there.
        for (const auto& user : fs::directory_iterator(fs::path(std::getenv("WINEPREFIX")) / "drive_c" / "users")) {
            const fs::path local = user.path() / "AppData" / "Local";
            if (user.path().filename() != "Public" && fs::is_directory(local)) data_dir_ = local / "NimbrelAgent";
        }
        ASSERT_FALSE(data_dir_.empty()) << "no user profile in the Wine prefix";
        fs::remove_all(data_dir_);
        fs::create_directories(data_dir_);
    }

    void TearDown() override {
        for (pid_t pid : started_) {
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // Programs started by the programs under test (an updated one) run from the test's own folder.
        for (pid_t pid : programs_started_with(home_.root().filename().string()))
            ::kill(pid, SIGKILL);
        std::error_code ec;
        if (!data_dir_.empty()) fs::remove_all(data_dir_, ec);
    }

    void write_config(const Json& values) { std::ofstream(data_dir_ / "config.json") << values.dump(2); }

    pid_t start_app(const std::string& mode, const std::vector<std::string>& args = {}, std::string program = {}) {
        if (program.empty()) program = std::getenv("NBL_WINE_APP");
        std::vector<std::string> argv_text{std::getenv("NBL_WINE"), program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text{"DISPLAY=" + display_->name(),
                                          std::string("WINEPREFIX=") + std::getenv("WINEPREFIX"),
                                          "WINEDEBUG=-all",
                                          "WINEDLLOVERRIDES=mscoree,mshtml=d",
                                          "NBL_SITE_URL=" + service_->base_url(),
                                          "NBL_CA_BUNDLE=" + windows_path(service_->ca_path()),
                                          "NBL_APP_MODE=" + mode};
        for (const char* keep : {"PATH", "HOME", "USER"})
            if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
        const pid_t pid = nimbrel::test_support::spawn_with_env(
            argv_text, env_text, home_.root() / ("wine-" + std::to_string(started_.size()) + ".log"));
        started_.push_back(pid);
        return pid;
    }

    // Where the window stands now: Wine may move a window after it first maps it.
    bool click(const WindowInfo& w, Point p, int button = 1) {
        const auto now = display_->refresh(w.id);
        return now && display_->click(now->x + p.x, now->y + p.y, button);
    }

    // Clicks until the window's picture changes (a page opens, a switch moves), up to three times: a click that
    // comes while the program is still busy starting can be lost under Wine.
    bool click_until_changed(const WindowInfo& w, Point p) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto where = display_->refresh(w.id);
            if (!where) return false;
            const auto before = display_->shot(*where);
            if (!before || !click(w, p)) return false;
            const bool changed = wait_until(
                [&] {
                    const auto now = display_->shot(*where);
                    if (!now || now->pixels.size() != before->pixels.size()) return false;
                    size_t differ = 0;
                    for (size_t i = 0; i < now->pixels.size(); ++i)
                        differ += now->pixels[i] != before->pixels[i];
                    return differ > now->pixels.size() / 100;
                },
                5s);
            if (changed) return true;
        }
        return false;
    }

    Json config() { return Json::parse(slurp(data_dir_ / "config.json"), nullptr, false); }

    // Journal entries of the monitoring API for one action.
    std::vector<Json> sent(const std::string& action) {
        std::vector<Json> out;
        for (const auto& e : service_->journal("/cli_monitor_api.php"))
            if (e.value("query", std::string()).find("action=" + action) != std::string::npos)
                out.push_back(Json::parse(e.dump()));
        return out;
    }

    // Wine's registry as the program left it, read through Wine's own reg tool.
    std::string registry_value(const std::string& key, const std::string& value) {
        const fs::path out = home_.root() / "reg.out";
        const std::string command = std::string("WINEPREFIX='") + std::getenv("WINEPREFIX") + "' WINEDEBUG=-all '" +
                                    std::getenv("NBL_WINE") + "' reg query '" + key + "' /v '" + value + "' >'" +
                                    out.string() + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) return {};
        const std::string text = slurp(out);
        const auto at = text.find("REG_SZ");
        if (at == std::string::npos) return {};
        std::string v = text.substr(at + 6);
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of("\r\n ") + 1);
        return v;
    }

    std::optional<WindowInfo> wait_for_window(const std::string& title, bool viewable = true,
                                              std::chrono::milliseconds limit = 120s) {
        std::optional<WindowInfo> found;
        wait_until(
            [&] {
                found = display_->window(title);
                return found && found->viewable == viewable;
            },
            limit);
        if (found && found->viewable != viewable) return std::nullopt;
        return found;
    }

    // A picture of the window, kept for people to look at when NBL_WINE_SHOTS names a folder.
    std::optional<Shot> shot(const WindowInfo& w, const std::string& name) {
        auto s = display_->shot(w);
        if (s && std::getenv("NBL_WINE_SHOTS")) {
            fs::create_directories(std::getenv("NBL_WINE_SHOTS"));
            s->save_ppm((fs::path(std::getenv("NBL_WINE_SHOTS")) / (name + ".ppm")).string());
        }
        return s;
    }

    // A drawn window: neither black nor one flat colour, and the size the window asked for.
    static void expect_drawn(const std::optional<Shot>& s) {
        ASSERT_TRUE(s) << "no picture of the window";
        EXPECT_GE(s->width, 1000);
        EXPECT_GE(s->height, 680);
        EXPECT_GT(s->colours(), 32u) << "the window is flat: nothing drawn";
        size_t dark = 0;
        for (auto p : s->pixels)
            dark += p == 0;
        EXPECT_LT(dark, s->pixels.size() / 2) << "the window is mostly black";
    }

    // Running programs whose command line holds `text`; Wine shows a Windows program's command line as Windows
    // sees it, arguments separated by spaces here.
    static std::vector<pid_t> programs_started_with(const std::string& text) {
        std::vector<pid_t> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string line = slurp(entry.path() / "cmdline");
            std::replace(line.begin(), line.end(), '\0', ' ');
            if (line.find(text) != std::string::npos) found.push_back(std::stoi(name));
        }
        return found;
    }

    // Runs a tool of this machine (openssl, osslsigncode, strip) and says what went wrong, if anything.
    std::string run_tool(const std::vector<std::string>& command) {
        std::vector<std::string> args(command.begin() + 1, command.end());
        std::vector<std::string> with_program{command.front()};
        with_program.insert(with_program.end(), args.begin(), args.end());
        const auto r = nimbrel::test_support::run_program("/usr/bin/env", with_program, home_.root());
        if (r.exit_code == 0) return {};
        std::string line;
        for (const auto& part : command)
            line += part + " ";
        return line + "failed (" + std::to_string(r.exit_code) + "): " + r.out + r.err;
    }

    nimbrel::testing::TempHome home_;  // the test's own files: logs, tool output
    fs::path data_dir_;                // the program's data folder, as Wine places it
    std::vector<pid_t> started_;
    static DevService* service_;
    static PrivateDisplay* display_;
    static std::string start_error_;
};

DevService* WineApp::service_ = nullptr;
PrivateDisplay* WineApp::display_ = nullptr;
std::string WineApp::start_error_;

// The agent window comes up with its title and draws. Closing it hides it to the system tray (minimise to tray is
// on by default); a click on the tray icon opens it again; a second start brings the hidden window back and leaves
// with 0; the tray menu's last item, "Выход", ends the program at once with 0.
TEST_F(WineApp, AgentWindowTrayAndSecondStart) {
    const pid_t app = start_app("AGENT");
    auto window = wait_for_window(AGENT_TITLE);
    ASSERT_TRUE(window) << "no window titled " << AGENT_TITLE << "\n" << slurp(home_.root() / "wine-0.log");
    std::this_thread::sleep_for(2s);  // the first frame of every drawn control
    expect_drawn(shot(*display_->refresh(window->id), "agent-start"));

    auto hidden = [&] {
        auto w = display_->refresh(window->id);
        return !w || !w->viewable;
    };
    auto close_to_tray = [&] {
        display_->close(window->id);
        ASSERT_TRUE(wait_until(hidden)) << "closing did not hide the window";
        ASSERT_TRUE(wait_until([&] { return display_->tray_icons().size() == 1; }, 30s))
            << "no icon in the system tray after hiding";
    };
    auto click_icon = [&](int button) {
        const auto icon = display_->tray_icons().front();
        return display_->click(icon.x + icon.width / 2, icon.y + icon.height / 2, button);
    };

    close_to_tray();
    EXPECT_FALSE(exit_status(app, 1s)) << "closing ended the program instead of hiding it";
    ASSERT_TRUE(click_icon(1));
    ASSERT_TRUE(wait_for_window(AGENT_TITLE, true, 30s)) << "a click on the tray icon did not open the window";

    close_to_tray();
    const pid_t second = start_app("AGENT");
    auto second_status = exit_status(second, 90s);
    ASSERT_TRUE(second_status) << "the second start did not end";
    EXPECT_EQ(*second_status, 0);
    EXPECT_TRUE(wait_for_window(AGENT_TITLE, true, 30s)) << "the second start did not bring the window back";
    EXPECT_FALSE(exit_status(app, 1s)) << "the first program ended";

    close_to_tray();
    ASSERT_TRUE(click_icon(3));
    std::this_thread::sleep_for(1s);
    // The menu has the keyboard: Up from nothing chosen picks its last item.
    ASSERT_TRUE(display_->key("Up"));
    ASSERT_TRUE(display_->key("Return"));
    auto status = exit_status(app, 30s);
    ASSERT_TRUE(status) << "\"Выход\" did not end the program";
    EXPECT_EQ(*status, 0);
}

// The client window, in the light theme, used without an account: its pages draw.
TEST_F(WineApp, ClientWindowInTheLightTheme) {
    write_config({{"theme", "Светлая"}, {"theme_locked", true}});
    start_app("CLIENT");
    auto window = wait_for_window(CLIENT_TITLE);
    ASSERT_TRUE(window) << "no window titled " << CLIENT_TITLE << "\n" << slurp(home_.root() / "wine-0.log");
    std::this_thread::sleep_for(2s);
    expect_drawn(shot(*display_->refresh(window->id), "client-start-light"));
    ASSERT_TRUE(click_until_changed(*window, CONTINUE_WITHOUT_ACCOUNT)) << "no main window after continuing";
    std::this_thread::sleep_for(2s);
    for (auto [point, name] :
         {std::pair{NAV_SECOND, "client-history-light"}, std::pair{NAV_UPDATES, "client-updates-light"},
          std::pair{NAV_TEST, "client-test-light"}}) {
        ASSERT_TRUE(click_until_changed(*window, point)) << name << " did not open";
        std::this_thread::sleep_for(2s);
        const auto page = shot(*display_->refresh(window->id), name);
        expect_drawn(page);
        // The light theme: the content area is mostly light.
        size_t light = 0;
        for (int y = 100; y < page->height; y += 7)
            for (int x = 300; x < page->width; x += 7)
                light += ((page->at(x, y) >> 16) & 0xff) > 200 && ((page->at(x, y) >> 8) & 0xff) > 200;
        EXPECT_GT(light, 4000u) << name << " is not drawn in the light theme";
    }
}

// A new user signs in on the window, which binds the device; the credentials land in config.json sealed by the
// system's data protection, never in the clear. A measurement started from the window reaches the service.
TEST_F(WineApp, SignInThenAMeasurementFromTheWindowReachesTheService) {
    const pid_t app = start_app("AGENT");
    auto window = wait_for_window(AGENT_TITLE);
    ASSERT_TRUE(window) << slurp(home_.root() / "wine-0.log");
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(click(*window, EMAIL));
    ASSERT_TRUE(display_->type(service_->demo().email));
    ASSERT_TRUE(display_->key("Tab"));
    ASSERT_TRUE(display_->type(service_->demo().password));
    shot(*display_->refresh(window->id), "agent-sign-in-typed");
    ASSERT_TRUE(display_->key("Return"));

    const bool bound = wait_until([&] {
        const Json c = config();
        return c.is_object() && !c.value("agent_token", std::string()).empty();
    });
    shot(*display_->refresh(window->id), "agent-sign-in-answered");
    ASSERT_TRUE(bound) << "no binding stored after signing in: " << slurp(data_dir_ / "config.json");
    const Json stored = config();
    const std::string text = slurp(data_dir_ / "config.json");
    for (const char* key : {"jwt", "refresh_token", "api_key", "agent_token"}) {
        const std::string value = stored.value(key, std::string());
        if (value.empty()) continue;
        EXPECT_EQ(value.rfind("nblsec1:", 0), 0u) << key << " is not sealed: " << value;
    }
    ASSERT_TRUE(wait_until([&] { return !sent("heartbeat").empty(); })) << "the agent never sent a heartbeat";
    // The token the agent presents to the service must not be readable in the file.
    bool token_seen = false;
    const Json heartbeat = sent("heartbeat").front();
    for (const auto& h : heartbeat["headers"]) {
        if (h.size() != 2 || !same_name(h[0].get<std::string>(), "X-AGENT-TOKEN")) continue;
        const std::string token = h[1].get<std::string>();
        token_seen = !token.empty();
        EXPECT_EQ(text.find(token), std::string::npos) << "the agent token stands in config.json in the clear";
    }
    EXPECT_TRUE(token_seen) << "the heartbeat carried no agent token";
    EXPECT_EQ(text.find(service_->demo().password), std::string::npos);

    window = display_->refresh(window->id);
    ASSERT_TRUE(window && window->viewable);
    expect_drawn(shot(*window, "agent-signed-in"));
    ASSERT_TRUE(click(*window, START_TEST));
    ASSERT_TRUE(wait_until([&] { return !sent("report-result").empty(); }, 240s))
        << "no result reached the service; log:\n"
        << slurp(home_.root() / "wine-0.log");
    const Json reported = sent("report-result").front();
    const Json report = Json::parse(reported.value("body", std::string()), nullptr, false);
    ASSERT_TRUE(report.is_object()) << reported.dump();
    std::this_thread::sleep_for(1s);
    shot(*display_->refresh(window->id), "agent-measured");
    for (auto [point, name] : {std::pair{NAV_SECOND, "agent-monitor"}, std::pair{NAV_JOURNAL, "agent-journal"},
                               std::pair{NAV_UPDATES, "agent-updates"}, std::pair{NAV_SETTINGS, "agent-settings"}}) {
        ASSERT_TRUE(click_until_changed(*window, point)) << name << " did not open";
        std::this_thread::sleep_for(2s);
        expect_drawn(shot(*display_->refresh(window->id), name));
    }

    // The autostart switch writes the Run value the system starts the program from, and removes it again.
    const std::string run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    EXPECT_EQ(registry_value(run_key, "NimbrelAgent"), "");
    ASSERT_TRUE(click(*window, AUTOSTART_SWITCH));
    std::string entry;
    ASSERT_TRUE(wait_until([&] { return !(entry = registry_value(run_key, "NimbrelAgent")).empty(); }, 30s))
        << "no Run value after switching autostart on";
    EXPECT_EQ(entry.front(), '"');
    EXPECT_NE(entry.find("NimbrelAgent.exe\" --minimized"), std::string::npos) << entry;
    EXPECT_TRUE(config().value("autostart", false));
    ASSERT_TRUE(click(*window, AUTOSTART_SWITCH));
    EXPECT_TRUE(wait_until([&] { return registry_value(run_key, "NimbrelAgent").empty(); }, 30s))
        << "the Run value stayed after switching autostart off";
    EXPECT_FALSE(exit_status(app, 1s)) << "the program ended";
}

// Self-update as a user meets it. A later release of the program (same code, a higher version), signed by the
// same publisher as the running one, is published on the service. From the updates page the user downloads and
// installs it: the file is checked (size, SHA-256, program header, publisher), swapped in for the running file, the
// old program quits and the new one starts with "--updated", shows its window and removes what the swap left.
// Both programs are signed with a publisher certificate made here; Wine accepts a signature without checking that
// its chain ends in a trusted root, so what this shows is the signature and publisher check of our own code.
TEST_F(WineApp, SelfUpdateFromTheUpdatesPage) {
    for (const char* name : {"NBL_WINE_APP_NEXT", "NBL_NEXT_VERSION", "NBL_STRIP", "NBL_OSSLSIGNCODE"}) {
        const char* value = std::getenv(name);
        ASSERT_TRUE(value && *value) << name
                                     << " is set by the Windows build's test entry (osslsigncode comes with "
                                        "scripts/install-deps --windows)";
    }
    const fs::path work = home_.root();
    const std::string key = (work / "publisher.key").string(), cert = (work / "publisher.pem").string();
    const std::string root_key = (work / "root.key").string(), root_cert = (work / "root.pem").string();
    const std::string request = (work / "publisher.csr").string(), ext = (work / "publisher.ext").string();
    std::ofstream(ext) << "extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n";
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=Nimbrel Test Root", "-keyout", root_key, "-out", root_cert},
             {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=Nimbrel/CN=Nimbrel Test Publisher",
              "-keyout", key, "-out", request},
             {"openssl", "x509", "-req", "-in", request, "-CA", root_cert, "-CAkey", root_key, "-CAcreateserial",
              "-days", "2", "-extfile", ext, "-out", cert}})
        ASSERT_EQ(run_tool(step), "");
    // A published build carries no debugging sections; then it is signed.
    auto signed_copy = [&](const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        const fs::path bare = work / "bare.exe";
        std::string error = run_tool({std::getenv("NBL_STRIP"), "-o", bare.string(), from.string()});
        if (error.empty())
            error = run_tool({std::getenv("NBL_OSSLSIGNCODE"), "sign", "-certs", cert, "-ac", root_cert, "-key", key,
                              "-n", "Nimbrel Agent", "-in", bare.string(), "-out", to.string()});
        fs::remove(bare);
        return error;
    };
    const fs::path installed = work / "Program" / "NimbrelAgent.exe";
    const fs::path release = work / "release" / "NimbrelAgent.exe";
    ASSERT_EQ(signed_copy(std::getenv("NBL_WINE_APP"), installed), "");
    ASSERT_EQ(signed_copy(std::getenv("NBL_WINE_APP_NEXT"), release), "");
    const std::string next = std::getenv("NBL_NEXT_VERSION");
    const Json published =
        service_->admin("publish", {{"file", release.string()}, {"version", next}, {"title", "Nimbrel " + next}});
    ASSERT_TRUE(published.is_object() && published.contains("version")) << published.dump();

    const pid_t app = start_app("CLIENT", {}, installed.string());
    auto window = wait_for_window(CLIENT_TITLE);
    ASSERT_TRUE(window) << slurp(home_.root() / "wine-0.log");
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(click_until_changed(*window, CONTINUE_WITHOUT_ACCOUNT)) << "no main window after continuing";
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(click_until_changed(*window, NAV_UPDATES)) << "the updates page did not open";
    std::this_thread::sleep_for(4s);  // opening the page asks the service
    shot(*display_->refresh(window->id), "client-update-available");

    // The update dialog is a window of its own with a blank title.
    auto dialog = [&]() -> std::optional<WindowInfo> {
        for (const auto& w : display_->windows(" "))
            if (w.viewable && w.width < 1000 && w.height > 400) return w;
        return std::nullopt;
    };
    std::optional<WindowInfo> open;
    for (int attempt = 0; attempt < 3 && !open; ++attempt) {
        ASSERT_TRUE(click(*window, DOWNLOAD_AND_INSTALL));
        wait_until([&] { return (open = dialog()).has_value(); }, 10s);
    }
    ASSERT_TRUE(open) << "\"Скачать и установить\" opened no update dialog";
    std::this_thread::sleep_for(1s);
    shot(*display_->refresh(open->id), "client-update-dialog");
    ASSERT_TRUE(click(*open, UPDATE_NOW));

    const auto status = exit_status(app, 180s);
    ASSERT_TRUE(status) << "the old program did not quit after installing; log:\n" << slurp(work / "wine-0.log");
    EXPECT_EQ(*status, 0);
    const std::string new_title = "Nimbrel App " + next;
    auto updated = wait_for_window(new_title);
    ASSERT_TRUE(updated) << "no window titled " << new_title << " after the update";
    EXPECT_EQ(programs_started_with(installed.filename().string() + " --updated").size(), 1u)
        << "the new program was not started with --updated";
    EXPECT_EQ(slurp(installed), slurp(release)) << "the installed file is not the published release";
    fs::path old = installed;
    old += ".old";
    EXPECT_TRUE(wait_until([&] { return !fs::exists(old); }, 30s)) << "the swapped-out program was left behind";
    std::this_thread::sleep_for(2s);
    expect_drawn(shot(*display_->refresh(updated->id), "client-updated"));
}

}  // namespace
