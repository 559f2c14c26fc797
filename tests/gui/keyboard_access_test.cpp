// The drawn controls without a mouse: keys that press, flip and choose, the focus ring that only keyboard
// focus shows, and what assistive technology reads from them (role, name, state, value, events).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QTest>
#include <functional>
#include <vector>

#include "aa_button.h"
#include "aa_select.h"
#include "aa_switch.h"
#include "icons.h"
#include "speed_display.h"
#include "test_support.h"
#include "theme_manager.h"

namespace nimbrel::ui {
namespace {

using namespace testing;

// A shown, active window, so focus can move as it does for a user.
class KeyboardWindow : public ::testing::Test {
  protected:
    // A fatal assertion here leaves only this helper, not the calling test, which goes on after
    // the failure is recorded.
    void show() {
        window_.resize(640, 420);
        window_.show();
        QApplication::setActiveWindow(&window_);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    }
    QWidget window_;
};

// Sends each key to a button and a switch alike, so both must agree on which keys activate. Keypad
// Enter arrives with KeypadModifier, which must not block it as Ctrl does.
TEST_F(KeyboardWindow, ActivationKeysPressButtonsAndFlipSwitches) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool activates;
    };
    const Case cases[] = {
        {"space", Qt::Key_Space, Qt::NoModifier, true},
        {"return", Qt::Key_Return, Qt::NoModifier, true},
        {"keypad enter", Qt::Key_Enter, Qt::KeypadModifier, true},
        {"ctrl+space", Qt::Key_Space, Qt::ControlModifier, false},
        {"a letter", Qt::Key_A, Qt::NoModifier, false},
        {"down", Qt::Key_Down, Qt::NoModifier, false},
    };
    ThemeManager tm;
    int presses = 0;
    AAButton button(&window_, tm, {.text = QStringLiteral("Начать тест"), .command = [&] { ++presses; }});
    AASwitch sw(&window_, tm, {.text = QStringLiteral("Фоновый мониторинг")});
    show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = presses;
        const bool was = sw.get();
        // keyClick delivers a press and a release directly to the widget, whatever has focus; the
        // pair must count as one activation.
        QTest::keyClick(&button, c.key, c.modifiers);
        QTest::keyClick(&sw, c.key, c.modifiers);
        EXPECT_EQ(presses - before, c.activates ? 1 : 0);
        // Compared with the state before the key, since the switch keeps flipping from row to row.
        EXPECT_EQ(sw.get(), c.activates ? !was : was);
    }

    // A disabled button is passed over by Tab and ignores the keys; enabled again, Tab reaches it.
    button.set_state("disabled");
    // Sending the key directly bypasses the focus policy, so the policy and the ignored key are
    // checked separately.
    EXPECT_EQ(button.focusPolicy(), Qt::NoFocus);
    const int before = presses;
    QTest::keyClick(&button, Qt::Key_Return);
    EXPECT_EQ(presses, before);
    button.configure({.state = std::string("normal")});
    EXPECT_EQ(button.focusPolicy(), Qt::TabFocus);
    EXPECT_EQ(sw.focusPolicy(), Qt::TabFocus);
}

TEST_F(KeyboardWindow, FocusRingShowsOnlyForKeyboardFocusInBothThemes) {
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // The manager lives for one round only, while the window outlives the rounds. The controls
        // refer to the manager, so they are deleted by hand at the end of the body, before it
        // goes.
        ThemeManager tm(dark);
        auto* first = new AAButton(&window_, tm, {.text = QStringLiteral("Отмена"), .kind = "soft", .width = 130});
        auto* second = new AAButton(&window_, tm, {.text = QStringLiteral("Продолжить"), .kind = "soft", .width = 150});
        auto* sw = new AASwitch(&window_, tm, {});
        first->move(10, 10);
        second->move(200, 10);
        sw->move(10, 80);
        show();
        const std::string accent = tm.palette().accent;
        // The ring runs 2 px inside the edge; the middle of the left edge shows it or the button's own fill.
        auto ring_at_left = [&](QWidget* w) {
            const QImage shot = w->grab().toImage();
            // Samples column 1 at mid-height, with a tolerance of 40 for blended edge pixels.
            return near(shot.pixelColor(1, shot.height() / 2), accent, 40);
        };

        // The button does take focus here; the reason passed along is what keeps the ring hidden.
        first->setFocus(Qt::MouseFocusReason);
        EXPECT_FALSE(first->focus_ring_shown());
        EXPECT_FALSE(ring_at_left(first));

        // Tab follows the order of creation: first, second, then the switch.
        QTest::keyClick(first, Qt::Key_Tab);
        // Fatal on purpose: the ring checks that follow mean nothing if focus went elsewhere.
        ASSERT_EQ(QApplication::focusWidget(), second);
        EXPECT_TRUE(second->focus_ring_shown());
        EXPECT_TRUE(ring_at_left(second));
        EXPECT_FALSE(ring_at_left(first));

        QTest::keyClick(second, Qt::Key_Backtab);
        ASSERT_EQ(QApplication::focusWidget(), first);
        EXPECT_TRUE(ring_at_left(first));
        EXPECT_FALSE(second->focus_ring_shown());

        // The switch's ring follows its pill; a later mouse focus hides it again.
        QTest::keyClick(first, Qt::Key_Tab);
        QTest::keyClick(second, Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), sw);
        EXPECT_TRUE(ring_at_left(sw));
        // setFocus does nothing on a widget that already has focus, so focus is dropped first to
        // make the mouse reason arrive as a new focus event.
        sw->clearFocus();
        sw->setFocus(Qt::MouseFocusReason);
        EXPECT_FALSE(sw->focus_ring_shown());

        delete first;
        delete second;
        delete sw;
        // Showing a window that is already visible would not show children added later, so it is
        // hidden for the next round's show() to bring up the new controls.
        window_.hide();
    }
}

// Plays one continuous key session against a select of three rows; each step starts from the state
// the previous one left.
TEST_F(KeyboardWindow, SelectOpensMovesPicksAndClosesWithKeys) {
    ThemeManager tm;
    QStringList picked;
    AASelect select(&window_, tm,
                    {.values = {QStringLiteral("Системная"), QStringLiteral("Тёмная"), QStringLiteral("Светлая")},
                     .command = [&](const QString& v) { picked << v; },
                     .initial = QStringLiteral("Системная")});
    select.move(20, 20);
    AAButton next(&window_, tm, {.text = QStringLiteral("Дальше")});
    next.move(20, 300);
    show();
    AAButton* face = select.button();
    // The select's inner button is what holds focus and receives the keys, also while the panel is
    // open.
    face->setFocus(Qt::TabFocusReason);

    struct Step {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool open_after;
        // Index of the row marked by the arrow keys, or -1 when none is marked or the panel is
        // closed.
        int marked_after;
    };
    // Opening marks nothing. The first Down counts from the current value, row 0, and marks row 1;
    // the next marks row 2 and a further one stays there. Up returns to 1, which Return picks.
    // Escape is tried with row 2 marked, to show that a mark alone is not a choice.
    const Step steps[] = {
        {"alt+down opens", Qt::Key_Down, Qt::AltModifier, true, -1},
        {"down marks the row after the value", Qt::Key_Down, Qt::NoModifier, true, 1},
        {"down again", Qt::Key_Down, Qt::NoModifier, true, 2},
        {"down stops at the last row", Qt::Key_Down, Qt::NoModifier, true, 2},
        {"up", Qt::Key_Up, Qt::NoModifier, true, 1},
        {"return picks", Qt::Key_Return, Qt::NoModifier, false, -1},
        {"space opens", Qt::Key_Space, Qt::NoModifier, true, -1},
        {"end marks the last row", Qt::Key_End, Qt::NoModifier, true, 2},
        {"escape closes without a pick", Qt::Key_Escape, Qt::NoModifier, false, -1},
        {"return opens", Qt::Key_Return, Qt::NoModifier, true, -1},
        {"tab leaves and closes", Qt::Key_Tab, Qt::NoModifier, false, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Puts focus back on the select's button before each key, so a step does not depend on
        // where the last one left it.
        face->setFocus(Qt::TabFocusReason);
        QTest::keyClick(face, s.key, s.modifiers);
        EXPECT_EQ(select.panel() != nullptr, s.open_after);
        EXPECT_EQ(select.marked_row(), s.marked_after);
    }
    // The closing Tab also moves focus on to the next control, instead of being used up by the
    // panel.
    EXPECT_EQ(QApplication::focusWidget(), &next);
    // One entry for the whole session: neither Escape nor Tab reported a value.
    EXPECT_EQ(picked, QStringList{QStringLiteral("Тёмная")});
    EXPECT_EQ(select.get(), QStringLiteral("Тёмная"));
}

// Builds one of each drawn control and reads it through Qt's accessibility interface, as assistive
// technology would: first the fixed texts from a table, then states and values as they change,
// then the actions.
TEST(Accessibility, DrawnControlsTellRoleNameValueAndState) {
    ThemeManager tm;
    QWidget window;
    int presses = 0;
    auto* start = new AAButton(&window, tm, {.text = QStringLiteral("НАЧАТЬ ТЕСТ"), .command = [&] { ++presses; }});
    auto* bell = new AAButton(&window, tm, {.icon = icon_bitmap("bell", 80, tm.palette().text2), .icon_size = 20});
    // With only an icon there is no text to serve as a name, so it has to be set explicitly.
    bell->setAccessibleName(QStringLiteral("Уведомления"));
    auto* server = new AAButton(&window, tm, {.text = QStringLiteral("Москва · Провайдер")});
    // An explicit name takes the place of the visible text, which then has to surface as the
    // description so that it is not lost.
    server->setAccessibleName(QStringLiteral("Выбор сервера"));
    auto* busy = new AAButton(&window, tm, {.text = QStringLiteral("Подключение…"), .state = "disabled"});
    auto* sw = new AASwitch(&window, tm, {.text = QStringLiteral("Сворачивать в трей"), .initial = true});
    auto* select = new AASelect(
        &window, tm, {.values = {QStringLiteral("8"), QStringLiteral("32")}, .initial = QStringLiteral("32")});
    // The name is set on the select but read from its inner button, the widget that takes focus,
    // so it has to be passed on.
    select->setAccessibleName(QStringLiteral("Потоков"));
    auto* gauge = new SpeedDisplay(&window, tm);
    // Set instantly, so the value can be read without running the animation; from 100 upwards it
    // has no decimals, hence "123".
    gauge->set_value(123.4, true);

    struct Case {
        const char* what;
        QWidget* widget;
        QAccessible::Role role;
        QString name;
        QString value;
        QString description;
    };
    const Case cases[] = {
        {"text button", start, QAccessible::Button, QStringLiteral("НАЧАТЬ ТЕСТ"), {}, {}},
        {"icon-only button", bell, QAccessible::Button, QStringLiteral("Уведомления"), {}, {}},
        {"named button keeps its text",
         server,
         QAccessible::Button,
         QStringLiteral("Выбор сервера"),
         {},
         QStringLiteral("Москва · Провайдер")},
        {"switch", sw, QAccessible::CheckBox, QStringLiteral("Сворачивать в трей"), {}, {}},
        {"select", select->button(), QAccessible::ComboBox, QStringLiteral("Потоков"), QStringLiteral("32"), {}},
        {"speed display", gauge, QAccessible::Indicator, QStringLiteral("Скорость"), QStringLiteral("123 Мбит/с"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), c.role);
        EXPECT_EQ(iface->text(QAccessible::Name), c.name);
        EXPECT_EQ(iface->text(QAccessible::Value), c.value);
        EXPECT_EQ(iface->text(QAccessible::Description), c.description);
    }

    // Each call asks for the state anew, because state() returns a snapshot that does not follow
    // later changes.
    auto state = [](QWidget* w) { return QAccessible::queryAccessibleInterface(w)->state(); };
    EXPECT_TRUE(state(busy).disabled);
    EXPECT_FALSE(state(start).disabled);
    EXPECT_TRUE(state(sw).checkable);
    EXPECT_TRUE(state(sw).checked);
    // Leaves the switch off; the toggle action at the end starts from here.
    sw->toggle();
    EXPECT_FALSE(state(sw).checked);
    EXPECT_TRUE(state(select->button()).collapsed);
    select->open();
    EXPECT_TRUE(state(select->button()).expanded);
    select->close();

    // The spoken value follows the gauge, including the change of unit: 1500 reads as 1.50 of the
    // larger one.
    gauge->set_value(1500, true);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(gauge)->text(QAccessible::Value), QStringLiteral("1.50 Гбит/с"));
    // A phase replaces the default name that the table above expects.
    gauge->set_phase(QStringLiteral("Загрузка"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(gauge)->text(QAccessible::Name), QStringLiteral("Загрузка"));

    // The default action presses, as a screen reader's "activate" does; a disabled button does nothing.
    QAccessibleActionInterface* action = QAccessible::queryAccessibleInterface(start)->actionInterface();
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(action->actionNames().contains(QAccessibleActionInterface::pressAction()));
    action->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(presses, 1);
    // Toggling through the interface turns the switch back on, as a key or mouse press would.
    QAccessible::queryAccessibleInterface(sw)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(sw->get());
}

}  // namespace
}  // namespace nimbrel::ui
