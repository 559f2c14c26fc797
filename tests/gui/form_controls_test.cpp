/*
 * Drives the entry, switch, badge and select with synthetic Qt events, then reads back their text,
 * geometry, timers and rendered pixels. The entry, switch and badge tests build parentless
 * controls that are not shown, so focus and resize events are sent to them by hand. The select
 * tests share a fixture with a visible window, because the drop-down panel is placed as a child of
 * that window. The fixture also records what the select's command saw and supplies a fake clock,
 * so time-dependent closing is tested without sleeping.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "aa_badge.h"
#include "aa_button.h"
#include "aa_entry.h"
#include "aa_select.h"
#include "aa_switch.h"
#include "test_support.h"
#include "theme_manager.h"

namespace nimbrel::ui {
namespace {

using namespace testing;

TEST(AAEntry, PlaceholderFollowsTextAndFocus) {
    ThemeManager tm;
    AAEntry e(nullptr, tm, {.placeholder = QStringLiteral("Электронная почта")});
    EXPECT_TRUE(e.placeholder_shown());
    // The entry is not shown, so a hand-made FocusIn stands in for real focus. Focus alone must
    // leave the placeholder up; the first typed character hides it.
    QFocusEvent in(QEvent::FocusIn);
    QApplication::sendEvent(e.field(), &in);
    EXPECT_TRUE(e.placeholder_shown());
    QTest::keyClicks(e.field(), "a");
    EXPECT_FALSE(e.placeholder_shown());
    QTest::keyClick(e.field(), Qt::Key_Backspace);
    EXPECT_TRUE(e.placeholder_shown());

    // Index 0 prepends and -1 appends: "bc", then "bcd", then "abcd".
    e.insert(0, QStringLiteral("bc"));
    e.insert(-1, QStringLiteral("d"));
    e.insert(0, QStringLiteral("a"));
    EXPECT_EQ(e.get(), QStringLiteral("abcd"));
    // Without an end argument one character goes, at index 1: "abcd" becomes "acd". With -1 as the
    // end, the next call removes everything from index 0, and the empty field brings the
    // placeholder back.
    e.delete_range(1);
    EXPECT_EQ(e.get(), QStringLiteral("acd"));
    e.delete_range(0, -1);
    EXPECT_TRUE(e.placeholder_shown());
    e.configure({.placeholder_text = QStringLiteral("Поиск")});
    EXPECT_EQ(e.placeholder()->text(), QStringLiteral("Поиск"));
}

TEST(AAEntry, MaskingReturnBindingAndMinimumWidths) {
    ThemeManager tm;
    AAEntry e(nullptr, tm, {.placeholder = QStringLiteral("Пароль"), .show = QStringLiteral("•")});
    int returns = 0;
    e.bind(QStringLiteral("<Return>"), [&] { ++returns; });
    QTest::keyClicks(e.field(), "p4ss");
    EXPECT_EQ(e.get(), QStringLiteral("p4ss"));
    // The mask changes only what is displayed; get() still returns the typed characters.
    EXPECT_EQ(e.field()->displayText(), QStringLiteral("••••"));
    QTest::keyClick(e.field(), Qt::Key_Return);
    EXPECT_EQ(returns, 1);
    e.configure({.show = QString()});
    EXPECT_EQ(e.field()->displayText(), QStringLiteral("p4ss"));

    // Resizes coalesce into one check 24 ms later; a narrow entry keeps a 60-px backdrop and a 40-px field.
    e.resize(50, 44);
    // Qt holds back resize events for a hidden widget, so each resize is followed by one sent by
    // hand.
    QResizeEvent r1(QSize(50, 44), QSize(0, 44));
    QApplication::sendEvent(&e, &r1);
    ASSERT_TRUE(e.resize_timer()->isActive());
    EXPECT_EQ(e.resize_timer()->interval(), 24);
    // Counted while the first resize is still pending, so the single extra render below has to
    // cover both resizes.
    const int before = e.render_count();
    e.resize(51, 44);
    QResizeEvent r2(QSize(51, 44), QSize(50, 44));
    QApplication::sendEvent(&e, &r2);
    fire(e.resize_timer());
    EXPECT_EQ(e.render_count(), before + 1);
    // The entry is 51 px wide, below the 60-px floor, so the minimums win over the real width: the
    // field runs from x 13 to 53.
    EXPECT_EQ(e.image().width(), 60);
    EXPECT_EQ(e.field()->width(), 40);
    EXPECT_EQ(e.field()->x(), 13);
}

TEST(AASwitch, ToggleSetAndColours) {
    struct Case {
        bool dark;
        bool on;
        const char* track;
        const char* knob;
    };
    const Case cases[] = {
        {true, false, "#252B36", "#C7CDD6"},
        {true, true, "#4C9AFF", "#FFFFFF"},
        {false, false, "#E6E9EE", "#FFFFFF"},
        {false, true, "#0B6BD4", "#FFFFFF"},
    };
    for (const auto& c : cases) {
        ThemeManager tm(c.dark);
        AASwitch s(nullptr, tm, {.initial = c.on});
        const QImage& img = s.image();
        ASSERT_EQ(img.size(), QSize(46, 26));
        // The knob rests 13 px from the end it is on: x 13 when off, 46 - 13 = 33 when on. The
        // track is probed near the opposite end, 8 px in, where the knob cannot cover it.
        const int knob_x = c.on ? 33 : 13, track_x = c.on ? 8 : 38;
        EXPECT_TRUE(near(pixel(img, knob_x, 13), c.knob)) << c.dark << c.on;
        EXPECT_TRUE(near(pixel(img, track_x, 13), c.track)) << c.dark << c.on;
    }

    ThemeManager tm;
    int calls = 0;
    AASwitch s(nullptr, tm, {.text = QStringLiteral("Автозапуск"), .command = [&] { ++calls; }});
    // Setting the state from code is silent. Only the caption press and toggle() below run the
    // command, once each.
    s.set(true);
    s.select();
    EXPECT_TRUE(s.get());
    EXPECT_EQ(calls, 0);
    ASSERT_NE(s.caption(), nullptr);
    // The caption starts after the 46-px pill and a 10-px gap.
    EXPECT_EQ(s.caption()->x(), 56);
    // The press alone flips the switch; no release is sent.
    send_mouse(s.caption(), QEvent::MouseButtonPress);
    EXPECT_FALSE(s.get());
    EXPECT_EQ(calls, 1);
    s.toggle();
    EXPECT_TRUE(s.get());
    EXPECT_EQ(calls, 2);
}

TEST(AABadge, TintedFillAndTextPerTheme) {
    struct Case {
        bool dark;
        const char* bg;
        const char* key;
        const char* fill;
        const char* text;
    };
    // An unknown key falls back to a colour instead of failing. The expected values fit the blue
    // #4C9AFF of the dark switch track: the fill is the background moved 18 % towards it (red 14 +
    // 62 × 0.18 = 25, hex 19), and the text is that blue moved 25 % towards white (red 76 + 179 ×
    // 0.25 = 120, hex 78).
    const Case cases[] = {
        {true, "#0E1116", "danger", "#371d22", "#f57f83"},
        {false, "#FFFFFF", "danger", "#f9e1e4", "#c3283b"},
        {true, "#0E1116", "not-a-token", "#19293f", "#78b3ff"},
    };
    for (const auto& c : cases) {
        ThemeManager tm(c.dark);
        AABadge b(nullptr, tm, {.text = QStringLiteral("ОБЯЗАТЕЛЬНОЕ"), .color_key = c.key, .bg = c.bg});
        const auto colors = b._colors();
        EXPECT_EQ(colors.fill, c.fill) << c.key;
        EXPECT_EQ(colors.text, c.text) << c.key;
        EXPECT_EQ(b.image().height(), 22);
        EXPECT_EQ(b.size(), b.image().size());
        // Column 3 at mid-height lies at the badge's left end, clear of the text, so it shows the
        // plain fill.
        EXPECT_TRUE(near(pixel(b.image(), 3, 11), c.fill)) << c.key;
    }
    ThemeManager tm;
    AABadge b(nullptr, tm, {.text = QStringLiteral("v2")});
    const int narrow = b.width();
    b.set_text(QStringLiteral("версия 2.2.0"));
    EXPECT_GT(b.width(), narrow + 20);
}

// Holds the window, theme and clock that the select tests share, plus a record of what the command
// received and whether the panel was still open at that moment.
class SelectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window.resize(800, 600);
        window.setProperty("bg", "#0E1116");
        window.show();
    }
    // Each select is a child of the window, which deletes it. A test may call this repeatedly;
    // `select` then points to the newest one.
    AASelect* make(QStringList values, std::optional<QString> initial = {}) {
        auto* s = new AASelect(&window, tm,
                               {.values = values,
                                .command =
                                    [this](const QString& v) {
                                        // `select` is assigned only at the end of make(), so this
                                        // command relies on not being run while the control is
                                        // being constructed.
                                        chosen << v;
                                        panel_at_command = select->panel();
                                    },
                                .initial = initial});
        s->move(20, 20);
        s->show();
        // The select reads `now` through this clock, so a test moves time by adding seconds to it.
        s->set_clock([this] { return now; });
        select = s;
        return s;
    }
    // Declared before the window, hence destroyed after it: the selects that the window deletes
    // still have a live theme manager.
    ThemeManager tm;
    QWidget window;
    AASelect* select = nullptr;
    QStringList chosen;
    // A non-null marker that must not be dereferenced. It lets a test tell "the command ran and
    // saw no panel" (null) from "the command did not run".
    QWidget* panel_at_command = reinterpret_cast<QWidget*>(1);
    double now = 100.0;
};

TEST_F(SelectTest, InitialValueAndPanelHeight) {
    // "zz" is not among the values, so the first one is taken; an empty list gives an empty
    // string.
    EXPECT_EQ(make({"a", "b", "c"}, "zz")->get(), "a");
    EXPECT_EQ(make({"a", "b", "c"}, "c")->get(), "c");
    EXPECT_EQ(make({})->get(), "");

    struct Case {
        int values;
        int height;
    };
    // The heights fit 10 px plus 32 px a row: 3 rows give 106. Twelve rows would need 394 and are
    // capped at 300.
    for (const auto& c : {Case{0, 10}, Case{3, 106}, Case{12, 300}}) {
        QStringList values;
        for (int i = 0; i < c.values; ++i)
            values << QString::number(i);
        auto* s = make(values);
        s->open();
        ASSERT_NE(s->panel(), nullptr);
        EXPECT_EQ(s->panel()->height(), c.height) << c.values;
        EXPECT_EQ(s->panel()->width(), 200);
        // The panel belongs to the window, not to the select, so the select's own small rectangle
        // does not clip it.
        EXPECT_EQ(s->panel()->parentWidget(), &window);
        EXPECT_EQ(s->panel()->pos(), QPoint(20, 20 + 36 + 4));
        s->close();
        EXPECT_EQ(s->panel(), nullptr);
    }
}

// The switch happens at one pixel. In the 600-px window a select at y 454 gets a panel from 494 to
// exactly 600, which still fits; at 455 it would end at 601, so it opens above, at 345.
TEST_F(SelectTest, OpensUpwardsOnlyWhereTheWindowEndsBelowIt) {
    struct Case {
        int y;
        int panel_y;
    };
    // 3 values: a panel 106 px high, under a 36-px button with 4 px between them.
    for (const auto& c : {Case{20, 60}, Case{454, 494}, Case{455, 455 - 4 - 106}, Case{560, 560 - 4 - 106}}) {
        auto* s = make({"a", "b", "c"});
        s->move(20, c.y);
        s->open();
        ASSERT_NE(s->panel(), nullptr);
        EXPECT_EQ(s->panel()->pos(), QPoint(20, c.panel_y)) << c.y;
        s->close();
    }
    // Where neither side has room, it keeps to the place under the button.
    window.resize(800, 200);
    // Below, the panel would end at 100 + 106 = 206 in a 200-px window; above, it would start at
    // 60 - 4 - 106 = -50.
    auto* s = make({"a", "b", "c"});
    s->move(20, 60);
    s->open();
    EXPECT_EQ(s->panel()->pos(), QPoint(20, 100));
}

TEST_F(SelectTest, ChoosingARowClosesThenRunsTheCommandOnce) {
    auto* s = make({"Системная", "Тёмная", "Светлая"});
    s->button()->invoke();
    ASSERT_NE(s->panel(), nullptr);
    const auto rows = s->rows();
    ASSERT_EQ(rows.size(), 3);
    // Bold marks the row of the current value, here the first by default.
    EXPECT_TRUE(rows[0]->font().bold());
    EXPECT_FALSE(rows[1]->font().bold());
    // Moves the clock past the short guard after opening, during which presses do not close the
    // panel.
    now += 1;
    send_mouse(rows[2], QEvent::MouseButtonPress);
    EXPECT_EQ(chosen, QStringList{"Светлая"});
    // Null here proves the order: the panel was already gone when the command ran.
    EXPECT_EQ(panel_at_command, nullptr);
    EXPECT_EQ(s->get(), "Светлая");
    EXPECT_EQ(s->button()->text(), "Светлая");

    // set() changes the value without running the command, and a value outside the list leaves the
    // current one in place.
    s->set("Тёмная");
    s->set("нет такого");
    EXPECT_EQ(s->get(), "Тёмная");
    EXPECT_EQ(chosen.size(), 1);
}

TEST_F(SelectTest, OutsidePressClosesAfterTheGuard) {
    auto* s = make({"a", "b", "c"});
    QWidget elsewhere(&window);
    elsewhere.setGeometry(500, 400, 100, 100);
    elsewhere.show();

    s->toggle();
    ASSERT_NE(s->panel(), nullptr);
    now += 0.1;  // still the opening click
    send_mouse(&elsewhere, QEvent::MouseButtonPress);
    EXPECT_NE(s->panel(), nullptr);

    // Now 0.2 s after opening, past the guard: the press outside that was ignored at 0.1 s closes
    // the panel.
    now += 0.1;
    send_mouse(s->panel(), QEvent::MouseButtonPress, {5, 5});  // inside: rows handle their own clicks
    EXPECT_NE(s->panel(), nullptr);
    send_mouse(&elsewhere, QEvent::MouseButtonPress);
    EXPECT_EQ(s->panel(), nullptr);
    EXPECT_TRUE(chosen.isEmpty());

    // The select's own button closes through its click, without reopening on release.
    s->toggle();
    now += 1;
    // If the press counted as an outside one and closed the panel, the click completed by the
    // release would open it again.
    send_mouse(s->button(), QEvent::MouseButtonPress);
    send_mouse(s->button(), QEvent::MouseButtonRelease);
    EXPECT_EQ(s->panel(), nullptr);

    s->open();
    // A theme change closes an open panel.
    tm.set_dark(false);
    EXPECT_EQ(s->panel(), nullptr);
}

}  // namespace
}  // namespace nimbrel::ui
