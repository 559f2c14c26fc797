/*
 * Pins down the layer below the widgets: palette lookup, colour arithmetic, the manager that swaps
 * the dark and light palettes, and the font helpers. A switch notifies the subscribers and also
 * sets QApplication's palette, so the manager tests need a running application and leave its
 * palette changed. Palettes and managers are built afresh in each test, while loaded font faces
 * are cached and shared.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QPalette>
#include <stdexcept>
#include <string>
#include <vector>

#include "color.h"
#include "palette.h"
#include "theme_manager.h"
#include "typography.h"

namespace nimbrel::ui {
namespace {

// A name and the member spelled like it can differ: on dark, looking up "text2" gives #C7CDD6,
// while the member text2 is #A9B2BE. Replacing one form by the other changes colours.
TEST(Palette, LookupByNameTranslatesAliasesButMembersKeepTheirOwnColours) {
    struct Case {
        bool dark;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {true, "text2", "#C7CDD6"},  {true, "text3", "#8A929E"},        {true, "card", "#171B22"},
        {true, "bg2", "#14181F"},    {false, "white", "#12161C"},       {true, "red", "#F2555A"},
        {false, "cyan2", "#3B8FE8"}, {true, "no_such_name", "#F5F7FA"}, {false, "accent", "#0B6BD4"},
    };
    for (const auto& c : cases) {
        const Palette p(c.dark);
        EXPECT_EQ(p[c.name], c.expected) << c.name << (c.dark ? " dark" : " light");
        // The fallback does not come through here, even for no_such_name, which gives #F5F7FA and
        // not #123456.
        EXPECT_EQ(p.get(c.name, "#123456"), c.expected) << c.name;
    }
    const Palette dark(true);
    EXPECT_EQ(dark.text2, "#A9B2BE");
    EXPECT_EQ(dark.text3, "#6E7680");
    EXPECT_EQ(dark.accent_end(), dark.accent2);
    EXPECT_EQ(Palette::TOKENS.size(), 22u);
    for (auto name : Palette::TOKENS) {
        ASSERT_NE(dark.token(name), nullptr) << name;
        // Seven characters are the hash sign and six hex digits.
        EXPECT_EQ(dark.token(name)->size(), 7u) << name;
    }
    // "card" resolves by lookup but is only an alias, so token() does not know it.
    EXPECT_EQ(dark.token("card"), nullptr);
}

TEST(Palette, ColourArithmetic) {
    struct Case {
        Color got;
        const char* expected;
    };
    // Channels are cut off, not rounded: halfway between 0x0E and 0xFF is 134.5, which becomes
    // 134, or 0x86. Factors outside 0 to 1 are clamped, so 1.5 gives the second colour and -1 the
    // first.
    const Case cases[] = {
        {Palette::mix("#0E1116", "#FFFFFF", 0.5), "#86888a"},
        {Palette::mix("#0E1116", "#ABCDEF", 1.5), "#abcdef"},
        {Palette::mix("#0E1116", "#ABCDEF", -1), "#0e1116"},
        {Palette::mix("", "#FFFFFF", 0.5), "#7f7f7f"},
        {Palette::lighten("#F2555A", 0.25), "#f57f83"},
        {Palette::darken("#D92D42", 0.1), "#c3283b"},
        {Palette::alpha_over("#FFFFFF", "#000000", 1.0), "#ffffff"},
        {Palette::alpha_over("#FFFFFF", "#000000", 0.0), "#000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected);
    // Mixing rejects a malformed colour, while hex_rgba turns the same text into opaque white.
    EXPECT_THROW(Palette::mix("#12", "#FFFFFF", 0.5), std::invalid_argument);
}

TEST(HexRgba, ParsesAndNeverFails) {
    using A = std::array<int, 4>;
    EXPECT_EQ(hex_rgba("#12"), (A{255, 255, 255, 255}));
    EXPECT_EQ(hex_rgba("", 300), (A{255, 255, 255, 255}));
    EXPECT_EQ(hex_rgba("#4C9AFF", -5), (A{76, 154, 255, 0}));
    // Extra hash signs are dropped and the opacity is cut off to 127. The negative one above is
    // clamped to 0.
    EXPECT_EQ(hex_rgba("##4c9aff", 127.9), (A{76, 154, 255, 127}));
    EXPECT_EQ(hex_rgba("#4C9AZZ"), (A{255, 255, 255, 255}));
}

TEST(ThemeManager, SwitchNotifiesSnapshotInOrderAndSwallowsFailures) {
    ThemeManager tm(true);
    std::vector<std::string> calls;
    ThemeManager::SubscriptionId late = 0;
    auto a = tm.subscribe([&](const Palette& p) {
        calls.push_back("a" + p.bg);
        // Subscribed while the notification is running, so it must not be called in this round.
        late = tm.subscribe([&](const Palette&) { calls.push_back("late"); });
    });
    // Stands between two working subscribers: its exception must reach neither set_dark's caller
    // nor the ones after it.
    tm.subscribe([&](const Palette&) { throw std::runtime_error("widget gone"); });
    auto c = [&](const Palette&) { calls.push_back("c"); };
    auto c1 = tm.subscribe(c);
    // The same callable subscribed twice counts as two subscriptions, each with its own id.
    tm.subscribe(c);

    // Already dark, so there is no switch and nobody is called.
    tm.set_dark(true);
    EXPECT_TRUE(calls.empty());

    tm.set_dark(false);
    EXPECT_EQ(calls, (std::vector<std::string>{"a#F6F7F9", "c", "c"}));
    EXPECT_FALSE(tm.palette().is_dark);

    calls.clear();
    tm.unsubscribe(a);
    tm.unsubscribe(c1);
    // An id that was never given out is ignored.
    tm.unsubscribe(987654);
    tm.unsubscribe(late);
    tm.set_dark(true);
    EXPECT_EQ(calls, (std::vector<std::string>{"c"}));
}

TEST(ThemeManager, SubscriberRemovedDuringNotificationIsNotCalled) {
    ThemeManager tm;
    int second_calls = 0;
    ThemeManager::SubscriptionId second = 0;
    // Captured by reference, because the second id is not known until the next statement.
    tm.subscribe([&](const Palette&) { tm.unsubscribe(second); });
    second = tm.subscribe([&](const Palette&) { ++second_calls; });
    tm.set_dark(false);
    EXPECT_EQ(second_calls, 0);
    EXPECT_EQ(tm.subscriber_count(), 1u);
}

TEST(ThemeManager, OldPaletteReferenceKeepsOldColoursAndToolkitFollows) {
    ThemeManager tm(true);
    const Palette& before = tm.palette();
    tm.set_dark(false);
    EXPECT_EQ(before.bg, "#0E1116");
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor("#F6F7F9"));
    // Red serves as a marker: it survives only if the next call does not touch the toolkit's
    // palette.
    QApplication::setPalette(QPalette(Qt::red));
    tm.set_dark(false);  // no switch: the toolkit's palette stays as it is
    EXPECT_EQ(QApplication::palette().color(QPalette::Button), QColor(Qt::red));
    tm.set_dark(true);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor("#0E1116"));
}

TEST(Typography, SizesFamiliesAndFaceCache) {
    struct Case {
        double size;
        int points;
        bool display;
    };
    // Sizes are cut off and kept at 10 or above: 9 becomes 10 and 19.9 becomes 19. The display
    // family starts at 20.
    for (const auto& c : {Case{9, 10, false}, Case{19.9, 19, false}, Case{20, 20, true}, Case{56, 56, true}}) {
        const QFont font = f(c.size);
        EXPECT_EQ(font.pointSize(), c.points) << c.size;
        EXPECT_EQ(font.family(), font_family(c.display)) << c.size;
    }
    EXPECT_TRUE(f(12, true).bold());
    EXPECT_EQ(font_family(false), QStringLiteral("Inter"));  // the Linux stand-in for Segoe UI

    const QFont* a = load_font(10.7);
    ASSERT_NE(a, nullptr);
    // 10.7 is cut off to 10, so both calls share one cached face. The bold one has its own.
    EXPECT_EQ(a, load_font(10));
    EXPECT_NE(a, load_font(10, true));
    EXPECT_EQ(a->pixelSize(), 10);
    EXPECT_GT(load_font(36, true)->weight(), QFont::Normal);
    EXPECT_EQ(QFontInfo(*load_font(36)).family(), QStringLiteral("Inter"));
}

}  // namespace
}  // namespace nimbrel::ui
