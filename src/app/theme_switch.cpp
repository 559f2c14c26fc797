/*
 * Switches the palette and rebuilds the visible screen, either for a user's choice through
 * set_theme or for the desktop's through on_system_theme. Both do nothing to the theme while
 * is_testing is set, and both end in apply_choice, which saves the choice, repaints, rebuilds and
 * rolls back on failure. The timer's question runs on a worker and its answer returns as an event,
 * with asking_ holding back a second question meanwhile. The desktop's own announcements arrive as
 * the same event but leave asking_ alone.
 */
#include "theme_switch.h"

#include <QApplication>
#include <QTimer>

#include "aa_button.h"
#include "aa_select.h"
#include "agent_app.h"
#include "background_threads.h"
#include "core/config.h"
#include "core/event_queue.h"
#include "labels.h"
#include "platform/platform.h"
#include "settings_page.h"
#include "shell.h"
#include "theme_manager.h"
#include "widgets.h"

namespace nimbrel::app {

bool is_system_theme(const std::string& choice) {
    return choice == "Системная" || choice == "System" || choice == "Авто";
}

bool _is_dark(const std::string& choice, const std::function<bool()>& system_is_dark) {
    if (is_system_theme(choice)) return system_is_dark();
    return choice == "Тёмная" || choice == "Dark";
}

ThemeSwitch::ThemeSwitch(AgentApp& app) : QObject(&app), app_(app), watch_(new QTimer(this)) {
    system_is_dark = [] { return !platform::system_prefers_light(); };
    rebuild = [this](bool sign_in_shown, const std::string& page) {
        if (sign_in_shown) {
            // The chosen tab is kept by the window and chosen again by the new screen.
            app_.show_auth();
            return;
        }
        app_.show_shell();
        if (screens::Shell* shell = app_.shell()) shell->show_page(page);
    };
    watch_->setInterval(WATCH_MS);
    connect(watch_, &QTimer::timeout, this, [this] { _watch_system_theme(); });
}

ThemeSwitch::~ThemeSwitch() {
    stop_watch();
}

bool ThemeSwitch::_system_is_dark() const {
    try {
        return system_is_dark ? system_is_dark() : true;
    } catch (...) {
        return true;
    }
}

bool ThemeSwitch::_is_dark(const std::string& choice) const {
    return app::_is_dark(choice, [this] { return _system_is_dark(); });
}

// The manager changes first, since the new Widgets are built from it and the background colour is
// read afterwards.
void ThemeSwitch::apply_palette(bool dark) {
    app_.tm->set_dark(dark);
    app_.W = std::make_unique<ui::Widgets>(*app_.tm);
    screens::paint_panel(&app_, app_.p().bg);
}

void ThemeSwitch::set_theme(const std::string& choice) {
    if (app_.gate.is_testing.load()) {
        app_.toast(QStringLiteral("Идёт замер"), QStringLiteral("Смените тему после завершения теста."), "info");
        return;
    }
    apply_choice(choice, _is_dark(choice));
}

void ThemeSwitch::apply_choice(const std::string& choice, bool dark) {
    const std::string old = app_.cfg->get_string("theme", "Тёмная");
    // Page and sign-in state are read before the rebuild, which replaces the screens they
    // describe.
    const std::string page = app_.current_page;
    const bool sign_in_shown = app_.auth_root() && !app_.shell();
    // Chosen from the keyboard, the choice keeps the focus on the select that the new window builds again.
    const screens::SettingsPage* settings = app_.settings_page();
    QWidget* focus = QApplication::focusWidget();
    // isAncestorOf does not count the widget itself, so focus on the select and focus on a child
    // of it are tested separately.
    const bool select_had_focus = settings && settings->theme_select && focus &&
                                  (focus == settings->theme_select || settings->theme_select->isAncestorOf(focus));
    app_.cfg->update({{"theme", choice}, {"theme_locked", true}});
    apply_palette(dark);
    try {
        rebuild(sign_in_shown, page);
        const screens::SettingsPage* rebuilt = app_.settings_page();
        // The old page may be deleted by now, so its pointer is only compared, not followed; an
        // equal one is taken as a page that was not rebuilt.
        if (select_had_focus && rebuilt && rebuilt->theme_select && rebuilt != settings)
            rebuilt->theme_select->button()->setFocus(Qt::ShortcutFocusReason);
        app_.enable_dark_titlebar();
    } catch (...) {
        app_._log_error("set_theme");
        try {
            app_.cfg->set("theme", old);
            apply_palette(_is_dark(old));
            // The sign-in screen is shown only if the failed rebuild left neither screen, so that
            // the window does not stay empty.
            if (!app_.shell() && !app_.auth_root()) app_.show_auth();
        } catch (...) {
            app_._log_error("set_theme_rollback");
        }
    }
}

void ThemeSwitch::_watch_system_theme() {
    try {
        if (!is_system_theme(app_.cfg->get_string("theme", "Системная"))) return;
        // A measurement holds the switch back until the first check after it.
        if (app_.gate.is_testing.load()) return;
        // One question at a time: a portal that is slow to answer is not asked again meanwhile.
        if (asking_) return;
        asking_ = true;
        // The worker gets a copy of system_is_dark and no this. Both events carry asked as true,
        // which makes on_system_theme lower asking_.
        app_.threads.fetch_then_post(
            app_.msgs,
            [ask = system_is_dark] {
                // The failure rule: whatever cannot be read counts as dark.
                bool dark = true;
                try {
                    dark = ask ? ask() : true;
                } catch (...) {
                }
                return core::SystemThemeEvent{dark, true};
            },
            core::SystemThemeEvent{true, true});
    } catch (...) {
        asking_ = false;
        app_._log_error("watch_theme");
    }
}

void ThemeSwitch::on_system_theme(bool dark, bool asked) {
    if (asked) asking_ = false;
    try {
        // The user may have picked a fixed theme while the question was out, so the choice is read
        // again.
        if (!is_system_theme(app_.cfg->get_string("theme", "Системная"))) return;
        if (app_.gate.is_testing.load()) return;
        // With a dark palette an answer of dark ends here, so the check every 4000 ms rebuilds
        // nothing until the desktop changes. A switch also rewrites a stored "System" or "Авто" as
        // "Системная".
        if (dark != app_.p().is_dark) apply_choice("Системная", dark);
    } catch (...) {
        app_._log_error("watch_theme");
    }
}

void ThemeSwitch::start_watch() {
    watch_->start();
    if (announcements_) return;
    try {
        core::EventQueue& msgs = app_.msgs;
        announcements_ = std::make_unique<platform::SystemThemeWatch>([&msgs](bool prefers_light) {
            msgs.put(core::SystemThemeEvent{!prefers_light, false});
        });
    } catch (...) {
        // The periodic question alone follows the desktop.
        app_._log_error("watch_theme");
    }
}

// Resetting the listener also lets a later start_watch create a new one; a repeated stop, as from
// the destructor, does no harm.
void ThemeSwitch::stop_watch() {
    watch_->stop();
    announcements_.reset();
}

}  // namespace nimbrel::app
