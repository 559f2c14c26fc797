/*
 * Runs the main window: it creates the services the program needs, joins them by references and
 * callbacks, and swaps the window's content between the sign-in screen and the shell with its
 * pages. Work done elsewhere reports back through the `msgs` queue, which a timer has the
 * dispatcher handle on the window's thread. The services reach the current page through small
 * functions, because shell and pages are thrown away and rebuilt when the screen changes.
 * Construction order matters, since later services hold references to earlier ones, and the
 * destructor stops the borrowers before the members go. A normal quit skips that teardown and ends
 * the process directly.
 */
#include "agent_app.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "aa_switch.h"
#include "agent/binding.h"
#include "agent/identity.h"
#include "agent/measurement_history.h"
#include "agent/result_reporter.h"
#include "api/api_client.h"
#include "api/text.h"
#include "app_mode.h"
#include "auth_screen.h"
#include "confirm_dialog.h"
#include "core/config.h"
#include "core/constants.h"
#include "core/crash_log.h"
#include "core/files.h"
#include "core/format.h"
#include "daemon_wiring.h"
#include "dispatcher.h"
#include "engine/speed_test_engine.h"
#include "journal.h"
#include "journal_page.h"
#include "labels.h"
#include "monitor_page.h"
#include "notifications.h"
#include "overview.h"
#include "page_table.h"
#include "platform/platform.h"
#include "run_control.h"
#include "server_list.h"
#include "settings_page.h"
#include "shell.h"
#include "sign_in.h"
#include "test_page.h"
#include "theme_manager.h"
#include "theme_switch.h"
#include "title_bars.h"
#include "tray.h"
#include "tray_image.h"
#include "update/update_manager.h"
#include "update_flow.h"
#include "widgets.h"
#include "window_geometry.h"

namespace nimbrel::app {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// An unset variable reads as an empty string; building a std::string from the null pointer getenv
// returns would be undefined behaviour.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

// Creates the services from the bottom up, then the window frame, then the first screen. The
// timers set here fire only once the event loop runs, so their handlers find a fully built object.
AgentApp::AgentApp(AppOptions options) : QWidget(nullptr), options_(std::move(options)) {
    // The order matters: the store before the theme, the queue before everything that logs to it.
    app_mode = choose_mode(options_.mode, env("NBL_APP_MODE"));
    is_agent = app_mode == "AGENT";
    cfg = std::make_unique<core::Config>(CONFIG_FOLDER);
    crash_log = std::make_unique<core::CrashLog>(cfg->dir() / std::string(CRASH_LOG));
    history = std::make_unique<agent::MeasurementHistory>(*cfg, crash_log.get());
    // Every start follows the system theme until a theme was chosen through the theme switch.
    theme = new ThemeSwitch(*this);
    if (!cfg->get_bool("theme_locked")) cfg->set("theme", "Системная");
    // ThemeSwitch has to exist before the manager, because its _is_dark turns the stored choice
    // into the flag the manager is built with. Until this line has run, `tm` is null and p() must
    // not be called.
    tm = std::make_unique<ui::ThemeManager>(theme->_is_dark(cfg->get_string("theme", "Системная")));
    tm->apply_appearance();
    W = std::make_unique<ui::Widgets>(*tm);
    // The line is only put on the queue, so this callback touches no widget whichever thread the
    // client calls it from.
    api = std::make_unique<api::ApiClient>(*cfg, [this](const std::string& line) { msgs.put(core::LogEvent{line}); });
    engine = std::make_unique<engine::SpeedTestEngine>(cfg.get(), &msgs);
    updater = std::make_unique<update::UpdateManager>(
        *cfg, std::string(CHANNEL), std::string(APP_VERSION),
        [this](const std::string& line) { msgs.put(core::LogEvent{line}); }, nullptr,
        options_.install_host ? options_.install_host() : nullptr);
    threads.on_failure = [this] { _log_error("worker"); };
    reporter = std::make_unique<agent::ResultReporter>(*cfg, *api, msgs, last_result, is_agent, crash_log.get());
    notes = std::make_unique<screens::Notifications>(this, *tm);
    notes->shell = [this] { return shell_.data(); };
    // Handed out as a function, not as a pointer: the test page is replaced whenever the shell is
    // rebuilt, so each call has to fetch the current one and be ready for null while the sign-in
    // screen is up.
    auto page = [this] { return test_page_.data(); };
    auto toast_fn = [this](const QString& t, const QString& m, const std::string& k) { toast(t, m, k); };
    servers =
        std::make_unique<ServerList>(ServerListDeps{*cfg, *api, *engine, msgs, gate, threads, *tm, crash_log.get(),
                                                    page, this, [this] { return shell(); }, toast_fn});
    // Takes references to the server list and the reporter, so both must have been created by now.
    run = std::make_unique<RunControl>(RunControlDeps{gate, *engine, msgs, *servers, last_result, *reporter, threads,
                                                      *tm, page, toast_fn, crash_log.get(), history.get()});
    sign_in = std::make_unique<SignIn>(SignInDeps{
        *cfg, *api, msgs, threads, is_agent, [this] { return auth_root_.data(); }, [this] { show_shell(); }, toast_fn});
    daemon =
        std::make_unique<DaemonWiring>(DaemonDeps{*cfg, *api, updater.get(), msgs, gate, *reporter, *engine, threads,
                                                  options_.daemon_tick, [this] { quit_app(); }, history.get()});
    updates = std::make_unique<UpdateFlow>(UpdateFlowDeps{*cfg, *updater, msgs, threads, *tm, update_info, _update_dlg,
                                                          this, is_agent, toast_fn, [this] { quit_app(); }});
    account_overview = std::make_unique<Overview>(OverviewDeps{*cfg, *api, msgs, threads, *tm, is_agent,
                                                               [this] { return monitor_page_.data(); },
                                                               [this] { return _display_name(); }});
    // The second function tells whether the journal is the page on screen; it tests `shell_` first
    // because there is no shell during sign-in.
    journal = std::make_unique<Journal>(JournalDeps{*cfg, msgs, threads, crash_log.get(),
                                                    [this] { return journal_page_.data(); },
                                                    [this] { return shell_ && shell_->current_page() == "journal"; }});
    dispatcher = std::make_unique<Dispatcher>(*this);
    title_bars = new TitleBars(this, [this] { return p().is_dark; });
    tray = new Tray(this, {.start_test = [this] { run->start_test(); },
                           .check_updates = [this] { check_updates(true); },
                           .quit_app = [this] { quit_app(); }});

    // An agent token kept outside the data folder is taken back before the first screen is chosen.
    if (cfg->get_string("agent_token").empty()) {
        // The backup is consulted only when the store has no token, so it can't replace a stored
        // one, and an empty backup isn't written. In agent mode a recovered token is enough for
        // the choice below to open the shell instead of the sign-in screen.
        const std::string backup = platform::read_backup_token();
        if (!backup.empty()) cfg->set("agent_token", backup);
    }

    setWindowTitle((is_agent ? qs(APP_TITLE) : qs(APP_CLIENT_TITLE)) + QStringLiteral(" ") + qs(APP_VERSION));
    setMinimumSize(1000, 680);
    screens::center_window(this, 1120, 760);
    screens::paint_panel(this, p().bg);
    platform::set_app_user_model_id(is_agent ? "Nimbrel.Agent" : "Nimbrel.App");
    apply_window_icon();
    root_layout_ = new QVBoxLayout(this);
    root_layout_->setContentsMargins(0, 0, 0, 0);
    root_layout_->setSpacing(0);

    // The native title bar only exists once the window is shown.
    QTimer::singleShot(160, this, [this] { enable_dark_titlebar(); });
    screens::start_fade_in(this, 40);

    // A `jwt` opens the shell in either mode, while an agent token counts in agent mode only: a
    // client that has just an agent token still starts at the sign-in screen.
    if (!cfg->get_string("jwt").empty() || (is_agent && !cfg->get_string("agent_token").empty()))
        show_shell();
    else
        show_auth();

    theme->start_watch();
    // Wheel routing and outside presses are the shell's, installed while it exists.

    poll_timer = new QTimer(this);
    // Single-shot on purpose: poll_ui starts the timer again when it has finished, so a slow pass
    // delays the next one instead of running into it. The first pass comes after 60 ms, later ones
    // after POLL_MS.
    poll_timer->setSingleShot(true);
    connect(poll_timer, &QTimer::timeout, this, [this] { poll_ui(); });
    poll_timer->start(60);
    QTimer::singleShot(700, this, [this] { on_startup(); });
    if (options_.args.contains(QStringLiteral("--minimized"))) {
        // Kept in a member so that bring_forward can cancel the pending hide; it stays null in a
        // start without "--minimized".
        start_hide_timer = new QTimer(this);
        start_hide_timer->setSingleShot(true);
        connect(start_hide_timer, &QTimer::timeout, this, [this] { hide_to_tray(); });
        start_hide_timer->start(900);
    }
}

AgentApp::~AgentApp() {
    // Orderly teardown (tests): stop everything that borrows the members below before they go.
    if (poll_timer) poll_timer->stop();
    // The desktop's announcements are queued from a thread of their own.
    if (theme) theme->stop_watch();
    // The daemon goes first because it holds references to the engine, the reporter and the thread
    // group. Cancelling the engine then asks a running measurement to end before the join waits
    // for the workers.
    daemon.reset();
    if (engine) engine->cancel();
    threads.join_all();
    reporter.reset();
    // Waits for any worker that was started after the first join, while the members it may use
    // still exist.
    threads.join_all();
    // Deleted by hand because the QWidget base would delete its children only after the members of
    // this class are gone, and the screens hold references to the theme manager. A pointer that is
    // already null does no harm here.
    delete shell_.data();
    delete auth_root_.data();
}

// Like the accessors below, gives null while the widget has not been built or once it has been
// deleted, so callers must test the result.
screens::TestPage* AgentApp::test_page() const {
    return test_page_.data();
}

screens::Shell* AgentApp::shell() const {
    return shell_.data();
}

screens::AuthScreen* AgentApp::auth_root() const {
    return auth_root_.data();
}

screens::MonitorPage* AgentApp::monitor_page() const {
    return monitor_page_.data();
}

screens::JournalPage* AgentApp::journal_page() const {
    return journal_page_.data();
}

screens::SettingsPage* AgentApp::settings_page() const {
    return settings_page_.data();
}

const ui::Palette& AgentApp::p() const {
    return tm->palette();
}

namespace {

// An installed package puts the icon into the desktop's hicolor theme, not beside the program. The files are read
// directly: a desktop without the hicolor theme's index (no hicolor-icon-theme package) finds nothing by theme.
QIcon installed_icon() {
    // Returns a null icon when neither the theme lookup nor the file search finds anything; the
    // caller tests for that. One icon collects whichever sizes are present, so the toolkit can
    // pick the closest one.
    QIcon icon = QIcon::fromTheme(QStringLiteral("nimbrel"));
    if (!icon.isNull()) return icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        // arg() replaces both %1 marks, so size 48 looks for icons/hicolor/48x48/apps/nimbrel.png
        // in the desktop's shared data folders.
        const QString file = QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                                    QStringLiteral("icons/hicolor/%1x%1/apps/nimbrel.png").arg(size));
        if (!file.isEmpty()) icon.addFile(file, QSize(size, size));
    }
    return icon;
}

}  // namespace

// Tries icon.ico, then the installed icon, then a drawn mark. The installed icon is looked up only
// when icon.ico does not exist; a file that exists but yields a null icon leads straight to the
// drawn mark.
void AgentApp::apply_window_icon() {
    try {
        const auto icon_file = core::resource_path("icon.ico");
        if (QFileInfo::exists(QString::fromStdString(icon_file.string()))) {
            QIcon icon(QString::fromStdString(icon_file.string()));
            if (!icon.isNull()) {
                setWindowIcon(icon);
                return;
            }
        } else if (const QIcon installed = installed_icon(); !installed.isNull()) {
            setWindowIcon(installed);
            return;
        }
        // No readable icon: the drawn mark, saved once to the temporary folder.
        const QString fallback = QDir::temp().filePath(QStringLiteral("nbl_icon.png"));
        const QImage mark = screens::make_tray_image(32, icon_file);
        // The icon is set only after a successful save, since it is loaded back from that file;
        // with an unwritable temporary folder the toolkit's default remains.
        if (mark.save(fallback)) setWindowIcon(QIcon(fallback));
    } catch (...) {
        // The toolkit's default icon stays.
    }
}

// ---- screens ----

void AgentApp::show_shell() {
    // Puts a newly built shell in place of whatever screen is up. The old widget is hidden at once
    // because deleteLater takes effect only when control is back in the event loop, and until then
    // it would show beside the new one. Its pointer is cleared by hand for the same reason: a
    // QPointer turns null only on the actual deletion.
    if (auth_root_) {
        // Deferred: this may run inside a handler of the sign-in screen's own buttons.
        auth_root_->hide();
        auth_root_->deleteLater();
        auth_root_ = nullptr;
    }
    if (shell_) {
        shell_->hide();
        shell_->deleteLater();
        shell_ = nullptr;
        // Cleared right away so that the server list and the run control, which fetch the page
        // through this pointer, don't write to a page about to be deleted.
        test_page_ = nullptr;
    }
    screens::ShellHooks hooks;
    hooks.build_page = [this](const std::string& key, QWidget* host) { return build_page(key, host); };
    hooks.page_shown = [this](const std::string& key) { on_page_shown(key); };
    hooks.close_popups = [this] {
        servers->close_server_menu();
        notes->close_notifications();
    };
    hooks.toggle_notifications = [this] { notes->toggle_notifications(); };
    hooks.display_name = [this] { return _display_name(); };
    hooks.open_url = [this](const std::string& url) { open_url(url); };
    shell_ = new screens::Shell(this, *tm, {is_agent, SITE_URL(), platform::host_name()}, std::move(hooks));
    root_layout_->addWidget(shell_);
    // `shell_` must be assigned before this call, because build_page passes *shell_ to the pages
    // it makes. `current_page` still holds the key last recorded by on_page_shown, so a rebuilt
    // shell opens where the user was.
    shell_->build(current_page);
    shell_->show();
    // An agent start with a stored token comes through here and again through on_startup, so
    // start_daemon has to accept being called a second time.
    if (is_agent) daemon->start_daemon();
    servers->load_servers_async();
}

// Creates the page for `key` as a child of `host` and remembers it in the matching pointer,
// through which the services find it later. The updates page is the exception: UpdateFlow builds
// it and no pointer to it is kept here.
QWidget* AgentApp::build_page(const std::string& key, QWidget* host) {
    if (key == "test") {
        auto* page = new screens::TestPage(host, *tm, *shell_,
                                           {.start_test = [this] { run->start_test(); },
                                            .cancel_test = [this] { run->cancel_test(); },
                                            .open_server_menu = [this] { servers->open_server_menu(); },
                                            .load_servers_async = [this] { servers->load_servers_async(); }});
        test_page_ = page;
        // Must follow the assignment of `test_page_`: the server list and the run control fetch
        // the page through that pointer and would otherwise find null or the previous page.
        servers->refresh_page();
        // A rebuilt page shows the result it showed before.
        run->_render_last_result();
        // Shows the number of servers already loaded; with an empty list the label keeps the text
        // the page gave it.
        if (!servers->empty()) page->lbl_sponsor->setText(QStringLiteral("Серверов: %1").arg(servers->size()));
        return page;
    }
    if (key == "updates") return updates->_page_updates(host);
    if (key == "monitor") {
        auto* page = new screens::MonitorPage(host, *tm, *shell_, {is_agent, _display_name()},
                                              {.refresh_overview = [this] { account_overview->start_refresh(); },
                                               .open_history = [this] { open_url(SITE_URL() + "/profile/"); }});
        monitor_page_ = page;
        return page;
    }
    if (key == "journal") {
        auto* page = new screens::JournalPage(host, *tm, *shell_, journal_actions);
        journal_page_ = page;
        return page;
    }
    if (key == "settings") {
        // The page receives a snapshot of the settings and gets no access to the store. Changes
        // come back through the callbacks, and a plain value is written as soon as `save` is
        // called.
        auto* page =
            new screens::SettingsPage(host, *tm, *shell_, settings_state(),
                                      {.copy_key = [this] { copy_key(); },
                                       .toggle_autostart = [this] { toggle_autostart(); },
                                       .save = [this](const std::string& k, const Json& v) { cfg->set(k, v); },
                                       .set_theme = [this](const QString& choice) { set_theme(choice.toStdString()); },
                                       .logout = [this] { logout(); },
                                       .logout_to_login = [this] { logout_to_login(); }});
        settings_page_ = page;
        return page;
    }
    // The shell puts an empty panel in the place of an unknown page.
    return nullptr;
}

// Collects the values the settings page shows at the moment it is built. Only the masked form of
// the API key goes in; copy_key reads the full one from the store. The agent id passes through
// text_of because it may be a number or a string: 42 is shown as "42" and null as empty text.
screens::SettingsState AgentApp::settings_state() const {
    const std::string key = cfg->get_string("api_key");
    return {.is_agent = is_agent,
            .api_key_masked = key.empty() ? QString() : QString::fromStdString(core::mask_key(key)),
            .user_email = QString::fromStdString(cfg->get_string("user_email")),
            .agent_id = QString::fromStdString(api::text_of(cfg->get("agent_id"))),
            .autostart = cfg->get_bool("autostart"),
            .minimize_to_tray = cfg->get_bool("minimize_to_tray"),
            .bg_monitor = cfg->get_bool("bg_monitor"),
            .test_seconds = cfg->get("test_seconds"),
            .threads = cfg->get("threads"),
            .ip_family = cfg->get("ip_family"),
            .theme = QString::fromStdString(cfg->get_string("theme", "Системная")),
            .has_jwt = !cfg->get_string("jwt").empty(),
            .system_name = screens::platform_name(),
            .product_name = is_agent ? qs(APP_TITLE) : qs(APP_CLIENT_TITLE),
            .year = QDate::currentDate().year()};
}

// Records the page so show_shell can return to it after a rebuild, then starts the work that page
// needs. This runs on each showing, not only the first, so the overview and the journal are
// fetched again when the user comes back.
void AgentApp::on_page_shown(const std::string& key) {
    current_page = key;
    if (key == "updates") updates->on_page_shown();
    if (key == "monitor") account_overview->start_refresh();
    if (key == "journal") journal->start_load();
}

void AgentApp::show_auth() {
    // The counterpart of show_shell, with the same hide, deferred deletion and clearing by hand. A
    // sign-in screen that is already up is replaced too, so a repeated call gives a fresh one.
    if (shell_) {
        shell_->hide();
        shell_->deleteLater();
        shell_ = nullptr;
        test_page_ = nullptr;
    }
    if (auth_root_) {
        auth_root_->hide();
        auth_root_->deleteLater();
        auth_root_ = nullptr;
    }
    screens::AuthActions actions;
    actions.do_login = [this] { sign_in->do_login(); };
    actions.do_key_connect = [this] { sign_in->do_key_connect(); };
    actions.continue_without_account = [this] { sign_in->continue_without_account(); };
    actions.open_url = [this](const std::string& url) { open_url(url); };
    // Remembers the chosen tab, so the next sign-in screen opens on it.
    actions.tab_changed = [this](const std::string& mode) { _auth_mode = mode; };
    auth_root_ = new screens::AuthScreen(this, *tm, {is_agent, SITE_URL(), _auth_mode}, std::move(actions));
    root_layout_->addWidget(auth_root_);
    auth_root_->show();
}

// ---- start-up and the queue ----

void AgentApp::on_startup() {
    // Runs once, 700 ms after construction. The stored sign-in is checked on a worker thread so
    // that a slow server can't freeze the window; the credential that triggers the check is the
    // agent token in agent mode and the `jwt` otherwise.
    const bool has_agent_token = !cfg->get_string("agent_token").empty();
    const bool has_jwt = !cfg->get_string("jwt").empty();
    if (is_agent && has_agent_token) {
        daemon->start_daemon();
        threads.start([this] { sign_in->_silent_auth_check(); });
    } else if (!is_agent && has_jwt) {
        threads.start([this] { sign_in->_silent_auth_check(); });
    }
    // With the sign-in screen up there is no page to fill; show_shell loads the servers itself
    // when the shell appears later.
    if (shell_) {
        servers->load_servers_async();
        updates->schedule_startup_check();
    }
    if (options_.args.contains(QStringLiteral("--updated")))
        toast(QStringLiteral("Обновление установлено"),
              QStringLiteral("Приложение обновлено до версии ") + qs(APP_VERSION), "success");
}

// One pass over the queued events. An exception is logged and goes no further, because the restart
// at the end must be reached: without it the single-shot timer would stay idle and no later event
// would be handled.
void AgentApp::poll_ui() {
    try {
        dispatcher->poll_ui();
    } catch (...) {
        _log_error("poll_ui");
    }
    poll_timer->start(POLL_MS);
}

// Describes the exception being handled, so call it from inside a catch block. It swallows its own
// failures because it runs in error handlers, where a second exception leaving a noexcept function
// would end the program.
void AgentApp::_log_error(std::string_view tag) noexcept {
    try {
        if (crash_log) crash_log->log_error(tag, core::describe_current_exception());
    } catch (...) {
    }
}

// ---- notifications, links, names ----

void AgentApp::toast(const QString& title, const QString& message, const std::string& kind) {
    notes->toast(title, message, kind);
}

void AgentApp::open_url(const std::string& url) {
    platform::open_url(url);
}

QString AgentApp::_display_name() const {
    // simplified() trims the name and reduces runs of white space to one space, so "  one   two
    // three " becomes "one two". A blank name falls back to the computer's name, and an empty one
    // of those to a fixed word for the mode.
    const QStringList words =
        QString::fromStdString(cfg->get_string("user_name")).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!words.isEmpty()) return words.size() > 1 ? words[0] + QStringLiteral(" ") + words[1] : words[0];
    const std::string host = platform::host_name();
    if (!host.empty()) return QString::fromStdString(host);
    return is_agent ? QStringLiteral("Агент") : QStringLiteral("Гость");
}

void AgentApp::bring_forward() {
    // Asked for within the first 900 ms of a "--minimized" start, the window stays: the later hide would undo it.
    if (start_hide_timer) start_hide_timer->stop();
    // The icon stands in for a hidden window only.
    tray->stop();
    screens::restore_window(this);
}

// ---- updates ----

void AgentApp::check_updates(bool manual) {
    updates->check_updates(manual);
}

void AgentApp::open_update_dialog() {
    updates->open_update_dialog();
}

// ---- account and binding ----

void AgentApp::logout() {
    // _confirm also answers false when another confirmation is open or the dialog fails, so
    // neither case can sign the user out.
    const bool yes =
        is_agent ? _confirm(QStringLiteral("Отвязать устройство?"),
                            QStringLiteral("Агент перестанет отправлять данные. Продолжить?"))
                 : _confirm(QStringLiteral("Выйти из аккаунта?"), QStringLiteral("Локальные токены будут удалены."));
    if (!yes) return;
    // Stopped before the tokens go, so the daemon's next tick ends it instead of calling with empty tokens.
    daemon->stop();
    // The result is kept until the end: the sign-in screen appears whether or not the change
    // reached the disk, and a failed write is reported after that.
    const bool cleared = agent::sign_out(*cfg, *api);
    daemon->reset();
    show_auth();
    if (!cleared)
        toast(QStringLiteral("Не удалось сохранить"),
              QStringLiteral("Настройки не записаны: токены остались на диске. Проверьте место на диске."), "error");
}

// Only changes the screen: tokens stay in the store and a running daemon is not stopped, unlike
// logout.
void AgentApp::logout_to_login() {
    show_auth();
}

void AgentApp::copy_key() {
    // Read from the store because the page holds only the masked form. With no key the method
    // returns before touching the clipboard.
    const std::string key = cfg->get_string("api_key");
    if (key.empty()) return;
    QGuiApplication::clipboard()->setText(QString::fromStdString(key));
    toast(QStringLiteral("Ключ скопирован"), QStringLiteral("API-ключ в буфере обмена."), "success");
}

void AgentApp::toggle_autostart() {
    // `on` is the wanted state. While the settings page exists its switch has already moved, so
    // its value is taken as it is; without the page the stored state is inverted, so a stored
    // false asks for true.
    const bool on =
        settings_page_ && settings_page_->sw_auto ? settings_page_->sw_auto->get() : !cfg->get_bool("autostart");
    // A failed write changes nothing: the switch goes back and the stored state stays, so it never shows a
    // start with the system that will not happen.
    if (!agent::set_autostart(on)) {
        if (settings_page_ && settings_page_->sw_auto) settings_page_->sw_auto->set(!on);
        toast(QStringLiteral("Автозапуск не изменён"),
              on ? QStringLiteral("Не удалось включить запуск вместе с системой.")
                 : QStringLiteral("Не удалось отключить запуск вместе с системой."),
              "error");
        return;
    }
    // Written only after the system accepted the change, which keeps the store in step with what
    // will really happen at the next start.
    cfg->set("autostart", on);
}

// Asks a yes/no question and returns the answer; a dialog that throws counts as no. The flag
// allows one confirmation at a time, and a request arriving while one is open is refused at once,
// not queued.
bool AgentApp::_confirm(const QString& title, const QString& message) {
    if (_confirm_open) return false;
    _confirm_open = true;
    bool yes = false;
    try {
        // The dialog is a child of this window and could be deleted while the question is open.
        // The QPointer then turns null and the delete below does nothing instead of freeing it
        // twice.
        QPointer<screens::ConfirmDialog> dialog = new screens::ConfirmDialog(this, *tm, title, message);
        yes = dialog->ask();
        delete dialog.data();
    } catch (...) {
        _log_error("confirm");
    }
    // Placed after the catch so that a failed dialog clears it as well; left set, it would make
    // each later confirmation answer no.
    _confirm_open = false;
    return yes;
}

// ---- closing ----

void AgentApp::hide_to_tray() {
    tray->hide_to_tray();
}

void AgentApp::on_close() {
    // The setting is read at each close, so a change made on the settings page applies without a
    // restart.
    if (cfg->get_bool("minimize_to_tray"))
        hide_to_tray();
    else
        quit_app();
}

void AgentApp::closeEvent(QCloseEvent* event) {
    // The toolkit never closes the window itself: it hides to the tray or the program ends.
    event->ignore();
    on_close();
}

void AgentApp::set_theme(const std::string& choice) {
    theme->set_theme(choice);
}

void AgentApp::enable_dark_titlebar() {
    title_bars->apply_all();
}

void AgentApp::quit_app() {
    // Callers on other threads (the daemon's remote commands, the tray) hand the quit over: only this thread
    // may touch the window.
    if (QThread::currentThread() != thread()) {
        // Queued to the thread that owns the window, where quit_app runs again and passes the test
        // above. The calling thread returns at once without waiting for the program to end.
        QMetaObject::invokeMethod(
            this, [this] { quit_app(); }, Qt::QueuedConnection);
        return;
    }
    // Daemon and tray are stopped in separate try blocks, so a failure in one keeps neither the
    // other from being stopped nor the process from ending.
    try {
        daemon->stop();
    } catch (...) {
    }
    try {
        tray->stop();
    } catch (...) {
    }
    hide();
    // Nothing to save: the store writes every change when it is made. Workers, reports and downloads still
    // running are abandoned rather than waited for, so the single-instance lock goes with the process at once.
    if (options_.exit_process)
        options_.exit_process(0);
    else
        end_process(0);
}

// _Exit runs no destructors and no atexit handlers, which is what lets the process end while
// workers are still busy. It need not write out buffered C streams either, so they are flushed
// first; data still held in a C++ file stream's own buffer would be lost.
void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace nimbrel::app
