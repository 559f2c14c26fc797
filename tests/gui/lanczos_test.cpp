/*
 * Holds the image reducer to a pixman reference and to rules of its own. Test images are built in
 * memory, put through LanczosReducer::resize and compared byte by byte with the pixman result,
 * which is first clamped to valid premultiplied data. The other tests need no reference: a flat
 * colour has to come through unchanged, and colour must not exceed alpha around hard edges.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdlib>

#include "lanczos_reducer.h"
#include "pixman_lanczos.h"
#include "typography.h"

namespace nimbrel::ui {
namespace {

// Largest per-channel difference between two images of the same geometry.
int max_channel_diff(const QImage& a, const QImage& b) {
    EXPECT_EQ(a.size(), b.size());
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uchar* pa = a.constScanLine(y);
        const uchar* pb = b.constScanLine(y);
        // Four bytes to a pixel holds because the images compared here are 32-bit; the fourth
        // byte, alpha or filler, is compared too.
        for (int x = 0; x < a.width() * 4; ++x)
            worst = std::max(worst, std::abs(pa[x] - pb[x]));
    }
    return worst;
}

// A frame like the gauge's: flat background, a pill with a gradient, text and thin tick marks.
QImage gauge_like(int w, int h, QImage::Format format) {
    QImage img(w, h, format);
    img.fill(format == QImage::Format_RGB32 ? QColor("#171B22") : QColor(Qt::transparent));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, w, 0);
    g.setColorAt(0, QColor("#4C9AFF"));
    g.setColorAt(1, QColor("#7FB6FF"));
    QPainterPath pill;
    pill.addRoundedRect(QRectF(48, h - 104, w - 96, 28), 14, 14);
    p.fillPath(pill, g);
    // Five ticks split the pill's width into quarters: at w = 1760 they stand 416 px apart, from x
    // = 48 to 1712.
    for (int i = 0; i <= 4; ++i)
        p.fillRect(QRectF(48 + (w - 96) * i / 4.0, h - 74, 2, 6), QColor("#272D38"));
    p.setPen(QColor("#F5F7FA"));
    if (const QFont* face = load_font(h * 0.34 * 2, true)) p.setFont(*face);
    p.drawText(QPointF(48, h * 0.55), QStringLiteral("873.4"));
    p.setPen(QColor(255, 80, 80, 160));
    p.drawEllipse(QPointF(w * 0.8, h * 0.3), h * 0.2, h * 0.2);
    p.end();
    return img;
}

// pixman leaves a colour channel above alpha where the kernel overshoots; such pixels are not valid premultiplied
// data, and the reducer clamps them. Compare against the clamped reference.
QImage valid_premultiplied(QImage img) {
    if (img.format() != QImage::Format_ARGB32_Premultiplied) return img;
    for (int y = 0; y < img.height(); ++y) {
        auto* px = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const int a = qAlpha(px[x]);
            // With alpha 100 a red of 104 becomes 100, while a red of 90 stays.
            px[x] = qRgba(std::min(qRed(px[x]), a), std::min(qGreen(px[x]), a), std::min(qBlue(px[x]), a), a);
        }
    }
    return img;
}

QImage noise(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    // The fixed seed gives the same pixels on each run, so a failure can be repeated.
    QRandomGenerator rng(42);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, 0xff000000u | (rng.generate() & 0xffffffu));
    return img;
}

TEST(LanczosReducer, MatchesPixmanWithinTwoLevels) {
    struct Case {
        const char* name;
        QImage src;
        int dw, dh;
    };
    // The first four cases shrink by a whole number. The last does not, and its axes differ: 301
    // to 113 is about 2.66, 157 to 61 about 2.57.
    const Case cases[] = {
        {"gauge frame 2x", gauge_like(1760, 344, QImage::Format_RGB32), 880, 172},
        {"widget 3x", gauge_like(360, 120, QImage::Format_RGB32), 120, 40},
        {"icon with alpha 4x", gauge_like(176, 176, QImage::Format_ARGB32_Premultiplied), 44, 44},
        {"noise 3x", noise(300, 90), 100, 30},
        {"uneven ratio", gauge_like(301, 157, QImage::Format_RGB32), 113, 61},
    };
    for (const auto& c : cases) {
        const QImage ours = LanczosReducer::resize(c.src, c.dw, c.dh);
        const QImage ref = valid_premultiplied(reference::pixman_lanczos(c.src, c.dw, c.dh, 8));
        // max_channel_diff compares raw bytes, which means something only when both images lay out
        // their channels alike.
        ASSERT_EQ(ours.format(), ref.format()) << c.name;
        EXPECT_LE(max_channel_diff(ours, ref), 2) << c.name;
    }
}

// A flat image stays flat only if the kernel weights sum to one at each output pixel. Near the
// border the kernel reaches outside the image, and counting that part as black would darken the
// edge.
TEST(LanczosReducer, FlatAreasStayExactAndEdgesRepeat) {
    QImage src(90, 30, QImage::Format_RGB32);
    src.fill(QColor("#1D222B"));
    const QImage out = LanczosReducer::resize(src, 30, 10);
    ASSERT_EQ(out.size(), QSize(30, 10));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 30; ++x)
            ASSERT_EQ(out.pixel(x, y), QColor("#1D222B").rgb()) << x << "," << y;

    // Enlarging (a 17-px icon to a 51-px button icon) keeps a flat image flat too.
    const QImage up = LanczosReducer::resize(src, 270, 90);
    EXPECT_EQ(up.pixel(0, 0), QColor("#1D222B").rgb());
    EXPECT_EQ(up.pixel(269, 89), QColor("#1D222B").rgb());
}

TEST(LanczosReducer, PremultipliedResultStaysValid) {
    QImage src(120, 120, QImage::Format_ARGB32_Premultiplied);
    src.fill(Qt::transparent);
    QPainter p(&src);
    p.fillRect(QRect(30, 30, 60, 60), Qt::white);  // hard edges make the kernel overshoot
    p.end();
    const QImage out = LanczosReducer::resize(src, 30, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x) {
            // For this format pixel() returns the stored premultiplied value, so colour can be
            // compared with alpha directly.
            const QRgb px = out.pixel(x, y);
            ASSERT_LE(qRed(px), qAlpha(px));
            ASSERT_LE(qBlue(px), qAlpha(px));
        }
    // At 4:1 the square lands on 7.5 to 22.5, so (15, 15) lies well inside it and (2, 2) well
    // outside.
    EXPECT_EQ(qAlpha(out.pixel(15, 15)), 255);
    EXPECT_EQ(qAlpha(out.pixel(2, 2)), 0);
}

}  // namespace
}  // namespace nimbrel::ui
