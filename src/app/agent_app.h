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
#include "journal_page.h"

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
class MeasurementHistory;
class ResultReporter;
}  // namespace nimbrel::agent
namespace nimbrel::ui {
class ThemeManager;
class Widgets;
class Palette;
}  // namespace nimbrel::ui
namespace nimbrel::screens {
class AuthScreen;
class JournalPage;
class MonitorPage;
class Notifications;
class SettingsPage;
struct SettingsState;
class Shell;
class TestPage;
}  // namespace nimbrel::screens

namespace nimbrel::app {

class DaemonWiring;
class Dispatcher;
class Journal;
class Overview;
class RunControl;
class ServerList;
class SignIn;
class ThemeSwitch;
class TitleBars;
class Tray;
class UpdateFlow;
using Json = nlohmann::ordered_json;

struct AppOptions {
    // Empty: NBL_APP_MODE, else agent mode.
    std::string mode;
    // The command line; only "--minimized" and "--updated" are read.
    QStringList args;
    std::chrono::milliseconds daemon_tick{2000};
    // The end of `quit_app`; empty: `end_process`. Tests record the code instead.
    std::function<void(int code)> exit_process;
    // What installing an update needs from the system; empty: the platform's own.
    std::function<std::unique_ptr<update::InstallHost>()> install_host;
};

// Ends the process at once with `code`, flushing standard streams but running no destructors, so threads
// still blocked in network calls cannot hold it open.
[[noreturn]] void end_process(int code);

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
    // Safe from any thread: other threads hand it over to the user-interface thread. Ends the process with 0.
    void quit_app();
    void on_close();
    void hide_to_tray();
    void set_theme(const std::string& choice);
    // The native title bars of the window and of its open dialogs in the palette's darkness.
    void enable_dark_titlebar();
    QString _display_name() const;
    void open_url(const std::string& url);
    void _log_error(std::string_view tag) noexcept;
    // Brings the window forward (a second start of the program asks for this).
    void bring_forward();
    // An update check on a worker; a manual one opens the dialog or says that nothing is new.
    void check_updates(bool manual = false);
    void open_update_dialog();

    // Sign-out after the confirmation: the daemon stopped and reset, every binding and account key cleared,
    // back to the sign-in screen.
    void logout();
    // The sign-in screen without clearing anything (the client without an account).
    void logout_to_login();
    void copy_key();
    // The new state comes from the settings page's switch, else the opposite of the stored one.
    void toggle_autostart();
    // The modal question; false at once while another one is open.
    bool _confirm(const QString& title, const QString& message);

    screens::TestPage* test_page() const;
    screens::Shell* shell() const;
    screens::AuthScreen* auth_root() const;
    screens::MonitorPage* monitor_page() const;
    screens::JournalPage* journal_page() const;
    screens::SettingsPage* settings_page() const;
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
    std::unique_ptr<agent::MeasurementHistory> history;  // the local record of every measurement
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
    std::unique_ptr<Overview> account_overview;
    std::unique_ptr<Journal> journal;
    std::unique_ptr<Dispatcher> dispatcher;
    ThemeSwitch* theme = nullptr;
    // The native title bars of the window and its dialogs.
    TitleBars* title_bars = nullptr;
    Tray* tray = nullptr;

    // What the journal page is built with; tests replace its save dialog and its clock.
    screens::JournalPageActions journal_actions;
    std::optional<Json> update_info;
    Json overview = Json::object();
    std::string current_page = "test";
    std::string _auth_mode = "login";
    bool _confirm_open = false;
    QPointer<QWidget> _update_dlg;
    QTimer* poll_timer = nullptr;
    // The hide of a "--minimized" start; null without one.
    QTimer* start_hide_timer = nullptr;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QWidget* build_page(const std::string& key, QWidget* host);
    screens::SettingsState settings_state() const;
    void on_page_shown(const std::string& key);
    void apply_window_icon();

    AppOptions options_;
    QVBoxLayout* root_layout_ = nullptr;
    QPointer<screens::Shell> shell_;
    QPointer<screens::AuthScreen> auth_root_;
    QPointer<screens::TestPage> test_page_;
    QPointer<screens::MonitorPage> monitor_page_;
    QPointer<screens::JournalPage> journal_page_;
    QPointer<screens::SettingsPage> settings_page_;
};

}  // namespace nimbrel::app
