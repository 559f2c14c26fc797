/*
 * Renders the drawn icons, status dots and brand mark to images and probes single pixels for
 * opacity and colour. Exact shapes are left open: the checks cover size, amount of ink, centre,
 * edges and corners, so a drawing may be refined without breaking them.
 */
#include <gtest/gtest.h>

#include "icons.h"
#include "test_support.h"

namespace nimbrel::ui {
namespace {

using namespace testing;

TEST(Icons, EveryNameDrawsInsideItsSquare) {
    const char* names[] = {"gauge",  "test",  "providers", "history", "profile", "settings", "monitor",
                           "update", "check", "close",     "server",  "globe",   "logout",   "download",
                           "play",   "stop",  "chevron",   "refresh", "bell",    "speed"};
    // Serves as the reference for the loop: a listed name that fell through to the fallback ring
    // would compare equal to it.
    const QImage unknown = draw_icon("no-such-icon", 22, "#FFFFFF");
    for (const char* name : names) {
        const QImage img = draw_icon(name, 22, "#FFFFFF");
        ASSERT_EQ(img.size(), QSize(22, 22)) << name;
        // Counts pixels more than half opaque. The bounds, over 8 and under 242 of 484, reject
        // both a blank icon and a solid square.
        int ink = 0;
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 22; ++x)
                ink += qAlpha(img.pixel(x, y)) > 128;
        EXPECT_GT(ink, 8) << name;
        EXPECT_LT(ink, 22 * 22 / 2) << name;
        EXPECT_NE(img, unknown) << name;
    }
    // An unknown name is a plain ring: empty centre, ink on the circle.
    EXPECT_EQ(qAlpha(unknown.pixel(11, 11)), 0);
    EXPECT_GT(qAlpha(unknown.pixel(11, 4)), 128);

    const QImage on_bg = draw_icon("check", 22, "#FFFFFF", "#000000");
    // With a background colour given, even the corner is opaque.
    EXPECT_EQ(qAlpha(on_bg.pixel(0, 0)), 255);
    EXPECT_EQ(icon_image("bell", 22, "#FFFFFF").deviceIndependentSize(), QSizeF(22, 22));
}

TEST(Icons, DotAndBrandMark) {
    const QImage dot = dot_image(9, "#F2555A");
    ASSERT_EQ(dot.size(), QSize(9, 9));
    EXPECT_TRUE(near(pixel(dot, 4, 4), "#F2555A", 0));
    EXPECT_EQ(qAlpha(dot.pixel(4, 4)), 255);
    EXPECT_GT(qAlpha(dot.pixel(4, 0)), 240);  // the disc fills the square edge to edge
    EXPECT_LT(qAlpha(dot.pixel(0, 0)), 128);

    const QImage ringed = dot_image(9, "#F2555A", "#0E1116");
    // The second colour rings the disc: the centre keeps the fill while the top edge takes the
    // ring.
    EXPECT_TRUE(near(pixel(ringed, 4, 4), "#F2555A", 2));
    EXPECT_TRUE(near(pixel(ringed, 4, 0), "#0E1116", 30));

    const QImage brand = brand_mark(40);
    ASSERT_EQ(brand.size(), QSize(40, 40));
    EXPECT_EQ(qAlpha(brand.pixel(20, 30)), 255);
    EXPECT_TRUE(near(pixel(brand, 20, 20), "#FFFFFF", 10));  // the hub
    const int corner = qAlpha(brand.pixel(0, 0));
    EXPECT_GT(corner, 40);  // the wash tints the transparent corners
    EXPECT_LT(corner, 120);
}

}  // namespace
}  // namespace nimbrel::ui
