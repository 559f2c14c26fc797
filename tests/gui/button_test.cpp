/*
 * Drives AAButton with synthetic pointer and resize events, then reads back its colours, preferred
 * width, press and hover flags, render count and finished image. Each test creates its
 * ThemeManager before the button, so the button goes away while the manager it was given still
 * exists. Expected colours are literal hex values, so a change to the palette or to the blending
 * has to be entered here by hand.
 */
#include <gtest/gtest.h>

#include <QResizeEvent>

#include "aa_button.h"
#include "icons.h"
#include "test_support.h"
#include "theme_manager.h"

namespace nimbrel::ui {
namespace {

using namespace testing;

// The number ends up in the failure text of the colour test: 0 is Normal, 3 is Disabled.
enum class State { Normal, Hover, PressedHover, Disabled };

// Disabled also gets the enter and the press, after the state is set, so its rows prove that
// neither hover nor a press tints a disabled button.
void put_in_state(AAButton& b, State s) {
    if (s == State::Disabled) b.set_state("disabled");
    if (s == State::Hover || s == State::PressedHover || s == State::Disabled) send_enter(&b);
    if (s == State::PressedHover || s == State::Disabled) send_mouse(&b, QEvent::MouseButtonPress);
}

TEST(AAButton, ColoursPerKindThemeAndState) {
    struct Case {
        bool dark;
        const char* kind;
        State state;
        const char* fill;
        const char* text;
        const char* border;  // nullptr: none
    };
    // An unknown kind expects the primary colours. A press shifts the hover fill, lighter in the
    // dark theme (#191e26 to #2f333b) and darker in the light one (#3B8FE8 to #3682d3). Disabled
    // ghost and disabled danger share one set of colours, outline included.
    const Case cases[] = {
        {true, "ghost", State::Normal, "#171B22", "#C7CDD6", "#272D38"},
        {true, "ghost", State::Hover, "#191e26", "#C7CDD6", "#272D38"},
        {true, "ghost", State::PressedHover, "#2f333b", "#C7CDD6", "#272D38"},
        {true, "ghost", State::Disabled, "#2b3038", "#8A929E", "#1f242d"},
        {true, "primary", State::Normal, "#4C9AFF", "#06111F", nullptr},
        {true, "primary", State::Hover, "#7FB6FF", "#06111F", nullptr},
        {true, "primary", State::PressedHover, "#8abcfe", "#06111F", nullptr},
        {false, "primary", State::Hover, "#3B8FE8", "#FFFFFF", nullptr},
        {false, "primary", State::PressedHover, "#3682d3", "#FFFFFF", nullptr},
        {true, "no-such-kind", State::Normal, "#4C9AFF", "#06111F", nullptr},
        {false, "ghost", State::Hover, "#f8f9fa", "#3A4350", "#E2E5EA"},
        {true, "danger", State::Disabled, "#2b3038", "#8A929E", "#1f242d"},
        {true, "soft", State::Hover, "#252B36", "#F5F7FA", nullptr},
    };
    for (const auto& c : cases) {
        ThemeManager tm(c.dark);
        AAButton b(nullptr, tm, {.text = "Старт", .kind = c.kind, .bg = c.dark ? "#171B22" : "#FFFFFF"});
        put_in_state(b, c.state);
        const auto colors = b._colors();
        const std::string where =
            std::string(c.kind) + (c.dark ? " dark " : " light ") + std::to_string(static_cast<int>(c.state));
        // Compared as QColor, so upper and lower case hex digits count as equal.
        EXPECT_EQ(QColor(QString::fromStdString(colors.fill)), QColor(c.fill)) << where;
        EXPECT_EQ(QColor(QString::fromStdString(colors.text)), QColor(c.text)) << where;
        EXPECT_EQ(colors.border.has_value(), c.border != nullptr) << where;
        if (c.border && colors.border) {
            EXPECT_EQ(QColor(QString::fromStdString(*colors.border)), QColor(c.border)) << where;
        }

        // The image shows those colours: body left of the caption, outline on the outermost pixel.
        const QImage& img = b.image();
        const int mid = img.height() / 2;
        EXPECT_TRUE(near(pixel(img, 5, mid), c.fill)) << where << " fill " << pixel(img, 5, mid).name().toStdString();
        if (c.border) {
            EXPECT_TRUE(near(pixel(img, 0, mid), c.border, 10)) << where << " border";
        }
    }
}

TEST(AAButton, NaturalWidth) {
    ThemeManager tm;
    const QImage icon = draw_icon("check", 17, "#FFFFFF");
    AAButton text_only(nullptr, tm, {.text = "Проверить обновления"});
    AAButton text_icon(nullptr, tm, {.text = "Проверить обновления", .icon = icon});
    // The text width depends on the installed font, so it is measured: 32 is the padding of both
    // sides together. An icon then adds its 17 px and a gap of 8.
    const int tw = text_only._preferred_width() - 32;
    EXPECT_GT(tw, 60);
    EXPECT_EQ(text_icon._preferred_width(), tw + 32 + 17 + 8);

    struct Case {
        ButtonOptions options;
        int width;
    };
    // An icon alone takes its size plus 12: 17 gives 29, 40 gives 52. Short captions stop at a
    // minimum, 40 without an icon and 64 with one, even when the padding is cut to 2. An explicit
    // width replaces the computed one.
    const Case cases[] = {
        {{.icon = icon}, 29},
        {{.icon = icon, .icon_size = 40}, 52},
        {{}, 40},
        {{.text = "OK", .pad = 2}, 40},
        {{.text = "I", .icon = icon, .pad = 2}, 64},
        {{.text = "Проверить обновления", .width = 123}, 123},
        {{.icon = QImage()}, 29},  // not an image: still counted, never drawn
    };
    for (const auto& c : cases) {
        AAButton b(nullptr, tm, c.options);
        EXPECT_EQ(b._preferred_width(), c.width) << c.options.text.toStdString();
        EXPECT_EQ(b.image().width(), c.width);
        EXPECT_EQ(b.image().height(), 40);
    }
}

TEST(AAButton, ClickCompletesOnlyWhenPressAndReleaseStayOnIt) {
    ThemeManager tm;
    int runs = 0;
    AAButton b(nullptr, tm, {.text = "Старт", .command = [&] { ++runs; }, .width = 120});

    send_enter(&b);
    send_mouse(&b, QEvent::MouseButtonPress);
    send_mouse(&b, QEvent::MouseButtonRelease);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(b.pressed());

    // Out and back in while held: leaving cleared the press.
    send_mouse(&b, QEvent::MouseButtonPress);
    // x = 300 lies beyond the 120-px button, so a move alone, with no leave event, has to end the
    // hover.
    send_mouse(&b, QEvent::MouseMove, {300, 5});
    EXPECT_FALSE(b.hover());
    send_mouse(&b, QEvent::MouseMove, {5, 5});
    EXPECT_TRUE(b.hover());
    send_mouse(&b, QEvent::MouseButtonRelease);
    EXPECT_EQ(runs, 1);

    // The same rule by way of leave and enter events: coming back does not revive the press.
    send_mouse(&b, QEvent::MouseButtonPress);
    send_leave(&b);
    send_enter(&b);
    send_mouse(&b, QEvent::MouseButtonRelease);
    EXPECT_EQ(runs, 1);

    b.set_state("disabled");
    // Sampled while the pointer is over the button, so the later comparison shows that the press
    // did not change the picture. Hover is still tracked while disabled, and invoke() obeys the
    // state as a click does.
    const QColor disabled_fill = pixel(b.image(), 5, 20);
    send_mouse(&b, QEvent::MouseButtonPress);
    EXPECT_FALSE(b.pressed());
    send_mouse(&b, QEvent::MouseButtonRelease);
    b.invoke();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(pixel(b.image(), 5, 20), disabled_fill);
    EXPECT_TRUE(b.hover());

    // Only the state is passed, and the command given at construction still runs afterwards.
    b.configure({.state = "normal"});
    b.invoke();
    EXPECT_EQ(runs, 2);
}

TEST(AAButton, RendersOnlyWhenSomethingVisibleChanges) {
    ThemeManager tm;
    AAButton b(nullptr, tm, {.text = "Старт", .width = 120});
    int before = b.render_count();
    // Two visible changes in one call cost one render; a new command alone costs none.
    b.configure({.text = QStringLiteral("Стоп"), .state = "disabled"});
    EXPECT_EQ(b.render_count(), before + 1);
    b.configure({.command = [] {}});
    EXPECT_EQ(b.render_count(), before + 1);
    b.configure({.kind = "bogus"});
    EXPECT_EQ(b.kind(), "primary");

    // Counted afresh, because the change of kind above may have rendered.
    before = b.render_count();
    for (int w : {80, 200, 300}) {
        // The event is sent directly, so the widget's real geometry stays as it was; three sizes
        // in a row may cost one render at most.
        QResizeEvent e(QSize(w, 40), QSize(120, 40));
        QApplication::sendEvent(&b, &e);
    }
    EXPECT_LE(b.render_count(), before + 1);

    b.set_text(QStringLiteral("Повторить"));
    EXPECT_EQ(b.cget("text").toString(), QStringLiteral("Повторить"));
    EXPECT_EQ(b.cget("state").toString(), QStringLiteral("disabled"));
}

TEST(AAButton, ThemeSwitchRecoloursAndDestroyedButtonIsSkipped) {
    ThemeManager tm(true);
    // Compared with the count before the button existed, not with zero. A subscription left behind
    // by the delete would make the last set_dark() call into a destroyed object.
    const auto baseline = tm.subscriber_count();
    auto* b = new AAButton(nullptr, tm, {.text = "Старт", .width = 120});
    EXPECT_TRUE(near(pixel(b->image(), 5, 20), "#4C9AFF"));
    tm.set_dark(false);
    EXPECT_TRUE(near(pixel(b->image(), 5, 20), "#0B6BD4"));
    delete b;
    EXPECT_EQ(tm.subscriber_count(), baseline);
    tm.set_dark(true);  // nothing left to call
}

}  // namespace
}  // namespace nimbrel::ui
