// The application object and its one top-level window. It owns the store, the queue, the API client, the
// engine, the updater and the theme, and wires the small classes that carry each concern: run control,
// sign-in, the daemon, the server list, reporting and notifications.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/last_result.h"
#include "agent/test_gate.h"
#include "background_threads.h"
#include "core/event_queue.h"

class QTimer;
class QVBoxLayout;

namespace nimbrel::core {
class Config;
class CrashLog;
}  // namespace nimbrel::core
namespace nimbrel::api {
class ApiClient;
}
namespace nimbrel::engine {
class SpeedTestEngine;
}
namespace nimbrel::update {
class InstallHost;
class UpdateManager;
}  // namespace nimbrel::update
namespace nimbrel::agent {
class ResultReporter;
}
namespace nimbrel::ui {
class ThemeManager;
class Widgets;
class Palette;
}  // namespace nimbrel::ui
namespace nimbrel::screens {
class AuthScreen;
class Notifications;
class Shell;
class TestPage;
}  // namespace nimbrel::screens

namespace nimbrel::app {

class DaemonWiring;
class Dispatcher;
class RunControl;
class ServerList;
class SignIn;
class ThemeSwitch;
class Tray;
class UpdateFlow;
using Json = nlohmann::ordered_json;

struct AppOptions {
    // Empty: NBL_APP_MODE, else agent mode.
    std::string mode;
    // The command line; only "--minimized" and "--updated" are read.
    QStringList args;
    std::chrono::milliseconds daemon_tick{2000};
    // The end of `quit_app`; the program's main ends the process right after the loop returns.
    std::function<void(int code)> exit_process;
    // What installing an update needs from the system; empty: the platform's own.
    std::function<std::unique_ptr<update::InstallHost>()> install_host;
};

class AgentApp : public QWidget {
    Q_OBJECT

  public:
    static constexpr int POLL_MS = 50;

    explicit AgentApp(AppOptions options = {});
    ~AgentApp() override;

    void show_shell();
    void show_auth();
    void on_startup();
    void poll_ui();
    void toast(const QString& title, const QString& message, const std::string& kind = "info");
    void quit_app();
    void on_close();
    void hide_to_tray();
    void set_theme(const std::string& choice);
    // The native title bar in the palette's darkness.
    void enable_dark_titlebar();
    QString _display_name() const;
    void open_url(const std::string& url);
    void _log_error(std::string_view tag) noexcept;
    // Brings the window forward (a second start of the program asks for this).
    void bring_forward();
    // An update check on a worker; a manual one opens the dialog or says that nothing is new.
    void check_updates(bool manual = false);
    void open_update_dialog();

    screens::TestPage* test_page() const;
    screens::Shell* shell() const;
    screens::AuthScreen* auth_root() const;
    const ui::Palette& p() const;

    // ---- state ----
    std::string app_mode;
    bool is_agent = true;
    std::unique_ptr<core::Config> cfg;
    std::unique_ptr<ui::ThemeManager> tm;
    std::unique_ptr<ui::Widgets> W;
    core::EventQueue msgs;
    std::unique_ptr<api::ApiClient> api;
    std::unique_ptr<engine::SpeedTestEngine> engine;
    std::unique_ptr<update::UpdateManager> updater;
    std::unique_ptr<core::CrashLog> crash_log;
    agent::TestGate gate;
    agent::LastResult last_result;
    std::unique_ptr<agent::ResultReporter> reporter;
    BackgroundThreads threads;
    std::unique_ptr<ServerList> servers;
    std::unique_ptr<RunControl> run;
    std::unique_ptr<SignIn> sign_in;
    std::unique_ptr<DaemonWiring> daemon;
    std::unique_ptr<screens::Notifications> notes;
    std::unique_ptr<UpdateFlow> updates;
    std::unique_ptr<Dispatcher> dispatcher;
    ThemeSwitch* theme = nullptr;
    Tray* tray = nullptr;

    std::optional<Json> update_info;
    Json overview = Json::object();
    std::string current_page = "test";
    std::string _auth_mode = "login";
    bool _confirm_open = false;
    QPointer<QWidget> _update_dlg, _server_panel, _notif_panel;
    QTimer* poll_timer = nullptr;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QWidget* build_page(const std::string& key, QWidget* host);
    void on_page_shown(const std::string& key);
    void apply_window_icon();

    AppOptions options_;
    QVBoxLayout* root_layout_ = nullptr;
    QPointer<screens::Shell> shell_;
    QPointer<screens::AuthScreen> auth_root_;
    QPointer<screens::TestPage> test_page_;
};

}  // namespace nimbrel::app
