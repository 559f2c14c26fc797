// The theme choice in the real window: start-up reset, live rebuild, refusal during a measurement, rollback and
// the follow-up of the desktop's theme.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "aa_entry.h"
#include "app_fixture.h"
#include "confirm_dialog.h"
#include "core/config.h"
#include "core/event_queue.h"
#include "server_list.h"
#include "shell.h"
#include "support/read_file.h"
#include "theme_manager.h"
#include "theme_switch.h"
#include "title_bars.h"
#include "update_dialog.h"
#include "widgets.h"

namespace nimbrel::app {
namespace {

// The desktop is asked only for the system choice. The match is exact: lower-case "dark" comes out
// light even on a dark desktop, so an unknown text is neither guessed at nor treated as the system
// choice.
TEST(ThemeChoiceTest, ChoiceResolvesByItsAliases) {
    const struct {
        const char* choice;
        bool system_dark;
        bool dark;
    } rows[] = {
        {"Системная", true, true}, {"Системная", false, false}, {"System", false, false},
        {"Авто", true, true},      {"Тёмная", false, true},     {"Dark", false, true},
        {"Светлая", true, false},  {"dark", true, false},       {"", true, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(_is_dark(r.choice, [&] { return r.system_dark; }), r.dark)
            << "'" << r.choice << "' with a " << (r.system_dark ? "dark" : "light") << " desktop";
}

// One expiry of a repeating timer, which keeps running as it would.
void tick(QTimer* timer) {
    QMetaObject::invokeMethod(timer, "timeout");
}

class ThemeSwitchTest : public AgentAppTest {
  protected:
    // Read afresh from the fixture's data folder at each call, so entries written during the test
    // are seen.
    std::string crash_log() const { return test_support::slurp(data_ / "NimbrelAgent" / "crash.log"); }
    static bool saved_lock(AgentApp& app) { return app.cfg->get_bool("theme_locked"); }
};

// Without the lock a stored choice does not survive a start. With it the text is kept as it
// stands, even one the program does not know, such as "что-то".
TEST_F(ThemeSwitchTest, StartResetsAnUnlockedChoiceToSystem) {
    const struct {
        const char* stored;
        bool locked;
        const char* theme;
    } rows[] = {
        {"Тёмная", false, "Системная"}, {"Светлая", false, "Системная"}, {"Светлая", true, "Светлая"},
        {"Dark", true, "Dark"},         {"что-то", true, "что-то"},
    };
    for (const auto& r : rows) {
        // The window of the previous row has to go before the file is rewritten, so that the next
        // start reads this row's settings.
        app_.reset();
        Json config = {{"theme", r.stored}};
        // An unlocked row leaves the key out altogether, so a missing key has to count as not
        // locked.
        if (r.locked) config["theme_locked"] = true;
        write_config(config);
        AgentApp& app = start_app();
        SCOPED_TRACE(std::string(r.stored) + (r.locked ? " locked" : " unlocked"));
        EXPECT_EQ(app.cfg->get_string("theme"), r.theme);
        // Saved at once: a second store on the same folder reads the reset.
        EXPECT_EQ(core::Config(std::string(CONFIG_FOLDER)).get_string("theme"), r.theme);
        // The expected brightness comes from the app's own resolver, so the rows reset to the
        // system choice hold on a dark and on a light desktop alike.
        EXPECT_EQ(app.p().is_dark, app.theme->_is_dark(r.theme));
    }
}

// A locked dark start gives the switch to light something to change, whatever the desktop says.
TEST_F(ThemeSwitchTest, SwitchOnTheSignInScreenRebuildsItOnTheSameTab) {
    write_config({{"theme", "Тёмная"}, {"theme_locked", true}});
    AgentApp& app = start_app();
    ASSERT_NE(app.auth_root(), nullptr);
    app.auth_root()->tab_key->invoke();
    ASSERT_EQ(app.auth_root()->mode(), "key");
    app.auth_root()->entry_key->insert(0, QStringLiteral("typed-key"));
    // A QPointer turns null when its widget dies, so the comparison after the switch cannot be
    // fooled by a new screen allocated at the old address.
    QPointer<QWidget> old = app.auth_root();

    app.set_theme("Светлая");
    QApplication::processEvents();
    ASSERT_NE(app.auth_root(), nullptr);
    EXPECT_NE(app.auth_root(), old.data()) << "built again, not recoloured";
    EXPECT_EQ(app.auth_root()->mode(), "key");
    EXPECT_TRUE(app.auth_root()->entry_key->get().isEmpty()) << "typed text is not kept";
    EXPECT_EQ(app.shell(), nullptr);
    EXPECT_FALSE(app.p().is_dark);
    // The choice, its lock, the palette, the widget factory and the window background change in
    // separate places, so each is checked for itself.
    EXPECT_EQ(app.cfg->get_string("theme"), "Светлая");
    EXPECT_TRUE(saved_lock(app));
    EXPECT_EQ(app.W->p().bg, app.p().bg) << "a new widget factory on the new palette";
    EXPECT_EQ(app.property("bg").toString().toStdString(), app.p().bg) << "window background";
}

TEST_F(ThemeSwitchTest, SwitchDuringAMeasurementIsRefusedAndAfterItKeepsTheWindowState) {
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    // An unlocked start follows the desktop, so the opposite theme is worked out from the current
    // palette. A fixed one might already be in use and switch nothing.
    const bool dark_before = app.p().is_dark;
    const std::string theme_before = app.cfg->get_string("theme");
    const std::string other = dark_before ? "Светлая" : "Тёмная";
    app.servers->selected_server_attr = app.servers->servers().front();
    // A copy by value, to compare with the selection after the rebuild.
    const Json chosen = *app.servers->selected_server_attr;

    app.test_page()->btn_start->invoke();
    ASSERT_TRUE(app.gate.is_testing.load());
    QPointer<screens::Shell> shell = app.shell();
    // The refusal has to come before anything is saved or rebuilt: the stored choice, the lock,
    // the palette and the shell are all checked to be untouched, and the user is told why.
    app.set_theme(other);
    ASSERT_NE(note(app, QStringLiteral("Идёт замер")), nullptr);
    EXPECT_EQ(note(app, QStringLiteral("Идёт замер"))->message, QStringLiteral("Смените тему после завершения теста."));
    EXPECT_EQ(note(app, QStringLiteral("Идёт замер"))->kind, "info");
    EXPECT_EQ(app.cfg->get_string("theme"), theme_before) << "nothing saved";
    EXPECT_FALSE(saved_lock(app));
    EXPECT_EQ(app.p().is_dark, dark_before);
    EXPECT_EQ(app.shell(), shell.data()) << "nothing rebuilt";

    ASSERT_TRUE(wait_for([&] { return idle(app) && !app.last_result.get().empty(); })) << "no result";
    // The report's own message comes last.
    ASSERT_TRUE(wait_for([&] {
        return note(app, QStringLiteral("Результат сохранён")) || note(app, QStringLiteral("Отправлен в мониторинг")) ||
               note(app, QStringLiteral("Не удалось сохранить"));
    }));
    const QString last_values = app.test_page()->lbl_last_values->text();
    // Counted only after the report's message has arrived. A later one would change the number
    // that the switch is expected to preserve.
    const size_t notes_before = app.notes->notifications().size();
    // The open page belongs to the state that the rebuilt shell has to take over.
    app.shell()->show_page("updates");

    app.set_theme(other);
    QApplication::processEvents();
    ASSERT_NE(app.shell(), nullptr);
    EXPECT_NE(app.shell(), shell.data());
    EXPECT_EQ(app.p().is_dark, !dark_before);
    EXPECT_EQ(app.cfg->get_string("theme"), other);
    EXPECT_TRUE(saved_lock(app));
    EXPECT_EQ(app.current_page, "updates");
    // The app and the new shell each keep a current page. Both have to agree, and the page's frame
    // has to be shown, or the window would display one page and remember another.
    EXPECT_EQ(app.shell()->current_page(), "updates");
    EXPECT_FALSE(app.shell()->page_frames.at("updates")->isHidden());
    EXPECT_EQ(app.notes->notifications().size(), notes_before);
    ASSERT_TRUE(app.servers->selected_server_attr.has_value());
    EXPECT_EQ(*app.servers->selected_server_attr, chosen);
    EXPECT_FALSE(app.servers->empty());
    ASSERT_NE(app.test_page(), nullptr);
    EXPECT_EQ(app.test_page()->lbl_last_values->text(), last_values) << "the last result is shown again";
}

// A rebuild that throws must undo the whole switch: setting, palette, widget factory and window
// background all return to the dark theme. The lock was set before and stays set.
TEST_F(ThemeSwitchTest, FailedRebuildRollsBackAndLeavesTheSignInScreen) {
    write_config({{"theme", "Тёмная"}, {"theme_locked", true}});
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    ASSERT_NE(app.shell(), nullptr);
    ASSERT_TRUE(app.p().is_dark);
    // The old shell is gone when the new one fails to build.
    app.theme->rebuild = [&app](bool, const std::string&) {
        delete app.shell();
        throw std::runtime_error("injected rebuild failure");
    };
    // The exception has to be caught inside this call. If it came out, the test would end here,
    // before the checks of the rollback.
    app.set_theme("Светлая");
    EXPECT_EQ(app.cfg->get_string("theme"), "Тёмная");
    EXPECT_TRUE(saved_lock(app));
    EXPECT_TRUE(app.p().is_dark);
    EXPECT_EQ(app.W->p().bg, app.p().bg);
    EXPECT_EQ(app.property("bg").toString().toStdString(), app.p().bg);
    // The injected rebuild has already deleted the shell, so going back to the old palette is not
    // enough. The sign-in screen takes the empty place although the user was signed in.
    EXPECT_NE(app.auth_root(), nullptr) << "a screen is left on the window";
    // The log has to name both the operation and the exception's own text, as the failure is
    // otherwise swallowed.
    const std::string log = crash_log();
    EXPECT_NE(log.find("set_theme"), std::string::npos) << log;
    EXPECT_NE(log.find("injected rebuild failure"), std::string::npos) << log;
}

TEST_F(ThemeSwitchTest, WatchFollowsTheDesktopOnlyForTheSystemChoiceAndNotDuringAMeasurement) {
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    // Atomic because the watch puts its question on a worker thread while the test changes the
    // answer here.
    std::atomic<bool> desktop_dark = app.p().is_dark;
    app.theme->system_is_dark = [&] { return desktop_dark.load(); };
    QTimer* watch = app.theme->watch_timer();
    ASSERT_TRUE(watch->isActive());
    EXPECT_EQ(watch->interval(), 4000);
    QPointer<screens::Shell> shell = app.shell();
    // One expiry, then its answer handled.
    const auto check = [&] {
        tick(watch);
        // An ASSERT inside a lambda leaves only the lambda. After a timeout the failure is
        // recorded, but the test itself goes on with the next check.
        ASSERT_TRUE(wait_for([&] { return !app.theme->asking(); }, 10000));
    };

    check();
    EXPECT_EQ(app.shell(), shell.data()) << "no change, no rebuild";
    EXPECT_FALSE(saved_lock(app));

    desktop_dark = !desktop_dark;
    // The flag is set by hand, with no real measurement behind it, so the test decides exactly
    // which expiry falls into the busy time.
    app.gate.is_testing = true;
    check();
    EXPECT_NE(app.p().is_dark, desktop_dark) << "held back while a measurement runs";
    EXPECT_TRUE(watch->isActive()) << "rescheduled";
    app.gate.is_testing = false;
    // The change that was held back is not lost: the next expiry after the measurement compares
    // the desktop with the palette again and switches then.
    check();
    EXPECT_EQ(app.p().is_dark, desktop_dark);
    EXPECT_NE(app.shell(), shell.data());
    EXPECT_EQ(app.cfg->get_string("theme"), "Системная");
    EXPECT_TRUE(saved_lock(app)) << "the watch's switch locks the choice too";

    // A chosen theme is not followed.
    app.set_theme(desktop_dark ? "Тёмная" : "Светлая");
    // The choice just made has the brightness the desktop had, so nothing differs yet. Turning the
    // desktop round makes the two differ, and they have to stay different after the expiry.
    desktop_dark = !desktop_dark;
    check();
    EXPECT_NE(app.p().is_dark, desktop_dark);
    EXPECT_TRUE(watch->isActive());
    // Gone before `desktop_dark`, which a question of the running timer may still read.
    app_.reset();
}

// The desktop may be slow to answer: the watch's question runs on a worker while the window goes on, one at a
// time, and the desktop's own announcement of a change is followed as soon as it is queued.
TEST_F(ThemeSwitchTest, WatchAsksOffTheInterfaceThreadAndFollowsAnnouncementsAtOnce) {
    AgentApp& app = start_app();
    const bool dark = app.p().is_dark;
    std::mutex mu;
    std::condition_variable answer;
    bool release = false;
    std::atomic<int> asked{0};
    // A plain value written by the worker, so it is read and written only under the mutex.
    std::thread::id asked_on;
    app.theme->system_is_dark = [&] {
        std::unique_lock lock(mu);
        asked_on = std::this_thread::get_id();
        ++asked;
        // Held until the test lets it answer; bounded so a broken run cannot hang.
        answer.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        return !dark;
    };
    // Only the test's own expiries ask: the running timer would ask again behind its back.
    QTimer* watch = app.theme->watch_timer();
    // Stopping the timer does not stop the test from asking: tick() emits the timeout directly,
    // whether the timer runs or not.
    watch->stop();
    tick(watch);
    ASSERT_TRUE(wait_for([&] { return asked.load() == 1; }, 10000)) << "the question was asked";
    {
        // The counter rises while the worker still holds the mutex. Taking it here waits until the
        // worker has gone to sleep on the condition, which releases it.
        std::lock_guard lock(mu);
        EXPECT_NE(asked_on, std::this_thread::get_id()) << "asked on the user-interface thread";
    }
    // The first answer is still held back, so this expiry has to pass without a question.
    // Otherwise a slow desktop would gather one blocked worker for each expiry.
    tick(watch);
    QApplication::processEvents();
    EXPECT_EQ(asked.load(), 1) << "a second question while the first is unanswered";
    EXPECT_EQ(app.p().is_dark, dark);
    {
        std::lock_guard lock(mu);
        // Changed under the mutex, so the worker cannot test the flag, miss the change and then
        // sleep through the notification.
        release = true;
    }
    answer.notify_all();
    ASSERT_TRUE(wait_for([&] { return app.p().is_dark != dark; }, 10000));
    // The question has to count as finished by the time its answer has switched the palette, or
    // the next expiry would be skipped.
    EXPECT_FALSE(app.theme->asking());

    // The desktop announces the way back: no question needed.
    app.msgs.put(core::SystemThemeEvent{dark, false});
    ASSERT_TRUE(wait_for([&] { return app.p().is_dark == dark; }, 10000));
    // Still one question in all: the announcement carries the new state itself.
    EXPECT_EQ(asked.load(), 1);
    // The question's lambda refers to the mutex, the condition and the flags on this stack, so the
    // app has to go before they do.
    app_.reset();
}

// Every window the program opens takes the palette's title bar, when it appears and again on a theme switch.
TEST_F(ThemeSwitchTest, DialogsGetTheTitleBarOfThePaletteToo) {
    AgentApp& app = start_app();
    app.set_theme("Тёмная");
    std::vector<std::pair<QPointer<QWidget>, bool>> painted;
    // Replaces the real painting with a record of window and brightness, in the order of the
    // calls.
    app.title_bars->paint = [&](QWidget* w, bool dark) { painted.emplace_back(w, dark); };
    const auto last_for = [&](QWidget* w) -> std::optional<bool> {
        // Searched from the newest entry, since a window is painted more than once. The update
        // dialog is recorded dark when shown and light after the switch, and only the light entry
        // counts then. A window never painted gives no value, which matches neither brightness.
        for (auto it = painted.rbegin(); it != painted.rend(); ++it)
            if (it->first == w) return it->second;
        return std::nullopt;
    };

    std::optional<bool> confirm_bar;
    // _confirm blocks until its dialog is closed, so this is queued beforehand. It runs in the
    // dialog's own event loop, notes the title bar and rejects the dialog, which lets the call
    // return.
    QTimer::singleShot(0, &app, [&] {
        auto* dialog = app.findChild<screens::ConfirmDialog*>();
        ASSERT_NE(dialog, nullptr);
        confirm_bar = last_for(dialog);
        dialog->reject();
    });
    app._confirm(QStringLiteral("Вопрос"), QStringLiteral("Текст"));
    EXPECT_EQ(confirm_bar, std::optional<bool>(true)) << "the confirmation dialog";

    const Json answer = {{"latest", {{"version", "9.9.9"}}}};
    auto* update = new screens::UpdateDialog(&app, *app.tm, answer, {});
    update->show();
    QApplication::processEvents();
    EXPECT_EQ(last_for(update), std::optional<bool>(true)) << "the update dialog";

    app.set_theme("Светлая");
    // The dialog is neither closed nor shown again in between, so the new entry can come only from
    // the switch itself.
    EXPECT_EQ(last_for(update), std::optional<bool>(false)) << "the open dialog follows the switch";
    EXPECT_EQ(last_for(&app), std::optional<bool>(false)) << "the main window";
    delete update;
}

}  // namespace
}  // namespace nimbrel::app
