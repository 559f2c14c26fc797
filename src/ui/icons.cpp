/*
 * Paints the interface's small pictures: named line icons, a status dot, the brand mark and a
 * separator line. Each picture is drawn with QPainter on a WorkCanvas whose edge is the requested
 * size times SS_ICON, and is brought down to its final size by `reduce()` once painting has ended.
 * Named icons go through icon_at, which picks the stroke width and hands an IconPen to draw_named.
 * The QPixmap variants ask for an enlarged picture and tag it with a device-pixel ratio, so it
 * still shows at the requested logical size.
 */
#include "icons.h"

#include <QFrame>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cmath>
#include <initializer_list>

#include "color.h"
#include "lanczos_reducer.h"
#include "supersample.h"

namespace nimbrel::ui {

namespace {

// Drawing primitives in fractions of the canvas edge `s`, with the stroke width `w` in working pixels.
struct IconPen {
    // Borrowed, so an IconPen must not outlive its painter. The shapes set the pen and brush they
    // need and do not restore the old ones.
    QPainter& p;
    double s;
    double w;
    QColor color;

    // Round caps reach half a stroke width beyond each end point, so lines come out slightly
    // longer than their coordinates say.
    QPen pen(double width) const {
        QPen pen(color, width);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        return pen;
    }
    // Points are fractions of the edge, but `width` is in working pixels; zero or less selects the
    // normal stroke `w`. With `closed`, the last point is joined to the first, and the empty brush
    // keeps the inside unfilled.
    void polyline(std::initializer_list<QPointF> pts, double width = -1, bool closed = false) const {
        QPolygonF poly;
        for (const auto& pt : pts)
            poly << QPointF(pt.x() * s, pt.y() * s);
        p.setPen(pen(width > 0 ? width : w));
        p.setBrush(Qt::NoBrush);
        if (closed)
            p.drawPolygon(poly);
        else
            p.drawPolyline(poly);
    }
    // The ring lies inside the circle's box, as an outline drawn inward.
    void circle(double cx, double cy, double r, bool filled = false) const {
        const QPointF c(cx * s, cy * s);
        const double R = r * s;
        if (filled) {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(c, R, R);
            return;
        }
        p.setPen(pen(w));
        p.setBrush(Qt::NoBrush);
        // Qt centres a stroke on its path, so the radius shrinks by half the stroke. With s = 88,
        // w = 7 and r = 0.34, the path runs at 29.92 - 3.5 = 26.42 and the outer edge lands on
        // 29.92.
        p.drawEllipse(c, R - w / 2, R - w / 2);
    }
    void box(double x0, double y0, double x1, double y1, double r, bool filled = false) const {
        const QRectF rect(x0 * s, y0 * s, (x1 - x0) * s, (y1 - y0) * s);
        if (filled) {
            fill_rounded(p, rect, r * s, color);
            return;
        }
        const QRectF in = rect.adjusted(w / 2, w / 2, -w / 2, -w / 2);
        // The path's corner radius shrinks with the inset, so the outer corner keeps radius r:
        // 0.05 at s = 88 and w = 7 gives 4.4 - 3.5 = 0.9. The floor of 0 covers strokes wider than
        // twice the radius.
        const double rr = std::max(0.0, r * s - w / 2);
        p.setPen(pen(w));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(in, rr, rr);
    }
    // Filled without a stroke, so the corners stay sharp and lie exactly on the given points.
    void triangle(std::initializer_list<QPointF> pts) const {
        QPolygonF poly;
        for (const auto& pt : pts)
            poly << QPointF(pt.x() * s, pt.y() * s);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPolygon(poly);
    }
    // Angles as degrees clockwise from 3 o'clock; the stroke lies inside the box.
    void arc(double x0, double y0, double x1, double y1, double from, double to) const {
        const QRectF rect = QRectF(x0 * s, y0 * s, (x1 - x0) * s, (y1 - y0) * s).adjusted(w / 2, w / 2, -w / 2, -w / 2);
        p.setPen(pen(w));
        p.setBrush(Qt::NoBrush);
        double span = to - from;
        // An end at or before the start wraps past 3 o'clock: 270 to 90 spans 180 degrees, and
        // equal angles give a full turn.
        if (span <= 0) span += 360;
        // Qt takes sixteenths of a degree, counter-clockwise, hence the factor and the signs: 30
        // to 330 becomes a start of -480 and a span of -4800.
        p.drawArc(rect, static_cast<int>(-from * 16), static_cast<int>(-span * 16));
    }
};

// Names match exactly, including case. Coordinates grow right and down, and later shapes cover
// earlier ones.
void draw_named(const IconPen& d, std::string_view name) {
    const double w = d.w;
    if (name == "gauge") {
        d.circle(0.5, 0.56, 0.34);
        // The hand is a little heavier than the ring but stays a whole number of pixels: w = 7
        // gives 8.4, cut to 8, while w = 2 stays 2.
        d.polyline({{0.5, 0.56}, {0.72, 0.32}}, std::trunc(w * 1.2));
        d.circle(0.5, 0.56, 0.055, true);
        d.polyline({{0.26, 0.84}, {0.74, 0.84}});
    } else if (name == "test") {
        d.circle(0.5, 0.5, 0.34);
        d.polyline({{0.5, 0.5}, {0.68, 0.34}}, std::trunc(w * 1.15));
        d.circle(0.5, 0.5, 0.05, true);
    } else if (name == "providers") {
        d.box(0.18, 0.5, 0.38, 0.82, 0.05);
        d.box(0.41, 0.34, 0.61, 0.82, 0.05);
        d.box(0.64, 0.2, 0.84, 0.82, 0.05);
    } else if (name == "history") {
        d.circle(0.5, 0.5, 0.34);
        d.polyline({{0.5, 0.32}, {0.5, 0.52}, {0.66, 0.6}});
    } else if (name == "profile") {
        d.circle(0.5, 0.35, 0.15);
        d.polyline({{0.22, 0.82}, {0.28, 0.66}, {0.5, 0.6}, {0.72, 0.66}, {0.78, 0.82}});
    } else if (name == "settings") {
        d.circle(0.5, 0.5, 0.14);
        for (int k = 0; k < 8; ++k) {
            // Eight spokes, 45 degrees apart, start at 0.23 while the hub ends at 0.14. The gap
            // has to absorb the round caps, which reach inwards by half a stroke.
            const QPointF a = _polar(0.5, 0.5, 0.23, k * 45.0), b = _polar(0.5, 0.5, 0.34, k * 45.0);
            d.polyline({a, b});
        }
    } else if (name == "monitor") {
        d.box(0.16, 0.22, 0.84, 0.68, 0.06);
        d.polyline({{0.5, 0.68}, {0.5, 0.82}});
        d.polyline({{0.32, 0.84}, {0.68, 0.84}});
        d.polyline({{0.28, 0.48}, {0.4, 0.48}, {0.46, 0.34}, {0.54, 0.6}, {0.61, 0.48}, {0.72, 0.48}});
    } else if (name == "update") {
        d.polyline({{0.5, 0.18}, {0.5, 0.62}});
        d.polyline({{0.3, 0.44}, {0.5, 0.66}, {0.7, 0.44}});
        d.polyline({{0.22, 0.82}, {0.78, 0.82}});
    } else if (name == "check") {
        d.polyline({{0.22, 0.52}, {0.42, 0.72}, {0.8, 0.28}});
    } else if (name == "close") {
        d.polyline({{0.25, 0.25}, {0.75, 0.75}});
        d.polyline({{0.75, 0.25}, {0.25, 0.75}});
    } else if (name == "server") {
        d.box(0.18, 0.16, 0.82, 0.4, 0.05);
        d.box(0.18, 0.6, 0.82, 0.84, 0.05);
        d.circle(0.3, 0.28, 0.035, true);
        d.circle(0.3, 0.72, 0.035, true);
    } else if (name == "globe") {
        d.circle(0.5, 0.5, 0.34);
        d.polyline({{0.16, 0.5}, {0.84, 0.5}});
        // The left half of an upright ellipse, from 6 o'clock over 9 to 12; the next call wraps
        // around to add the right half. Its top and bottom at 0.16 and 0.84 meet the outer ring.
        d.arc(0.28, 0.16, 0.72, 0.84, 90, 270);
        d.arc(0.28, 0.16, 0.72, 0.84, 270, 90);
    } else if (name == "logout") {
        d.polyline({{0.18, 0.18}, {0.18, 0.82}});
        d.polyline({{0.18, 0.5}, {0.62, 0.5}});
        d.polyline({{0.48, 0.36}, {0.64, 0.5}, {0.48, 0.64}});
    } else if (name == "download") {
        d.polyline({{0.5, 0.16}, {0.5, 0.62}});
        d.polyline({{0.3, 0.44}, {0.5, 0.66}, {0.7, 0.44}});
        d.polyline({{0.22, 0.84}, {0.78, 0.84}});
    } else if (name == "play") {
        d.triangle({{0.34, 0.22}, {0.34, 0.78}, {0.78, 0.5}});
    } else if (name == "stop") {
        d.box(0.3, 0.3, 0.7, 0.7, 0.06, true);
    } else if (name == "chevron") {
        d.polyline({{0.36, 0.44}, {0.5, 0.58}, {0.64, 0.44}});
    } else if (name == "refresh") {
        // Leaves a 60-degree gap centred on 3 o'clock, with the arrowhead near its upper end.
        d.arc(0.18, 0.18, 0.82, 0.82, 30, 330);
        d.triangle({{0.72, 0.14}, {0.88, 0.26}, {0.7, 0.32}});
    } else if (name == "bell") {
        // The last point repeats the first, which closes the outline without the `closed` flag.
        d.polyline({{0.28, 0.65},
                    {0.28, 0.45},
                    {0.5, 0.22},
                    {0.72, 0.45},
                    {0.72, 0.65},
                    {0.82, 0.75},
                    {0.18, 0.75},
                    {0.28, 0.65}});
        d.polyline({{0.42, 0.84}, {0.58, 0.84}});
    } else if (name == "speed") {
        d.polyline({{0.14, 0.72}, {0.3, 0.42}, {0.5, 0.56}, {0.7, 0.28}, {0.86, 0.4}}, -1, true);
    } else {
        d.circle(0.5, 0.5, 0.32);
    }
}

QImage icon_at(std::string_view name, int size, const Color& color, const std::optional<Color>& bg, double dpr) {
    size = std::max(1, size);
    const int s = size * SS_ICON;
    WorkCanvas canvas(size, size, SS_ICON, dpr, std::nullopt);
    {
        // The inner block destroys the painter before the canvas image is read or reduced below.
        QPainter p;
        canvas.begin(p);
        // The stroke is 8.5% of the edge, cut to whole pixels and never below 2: an edge of 88
        // gives 7.48 and so 7.
        const double w = std::max(2, static_cast<int>(s * 0.085));
        draw_named(IconPen{p, static_cast<double>(s), w, qcolor(color)}, name);
    }
    if (bg) {
        // The background goes underneath at working resolution, before the reduction, so the
        // icon's soft edges are already blended with it when they are filtered.
        QImage under(canvas.image().size(), QImage::Format_ARGB32_Premultiplied);
        under.fill(qcolor(*bg));
        QPainter p(&under);
        p.drawImage(0, 0, canvas.image());
        // No painter may still be active on `under` when it is assigned to the canvas.
        p.end();
        canvas.image() = under;
    }
    return canvas.reduce();
}

}  // namespace

QImage draw_icon(std::string_view name, int size, const Color& color, const std::optional<Color>& bg, double dpr) {
    return icon_at(name, size, color, bg, dpr);
}

QImage icon_bitmap(std::string_view name, int size, const Color& color) {
    return draw_icon(name, size, color);
}

QPixmap icon_image(std::string_view name, int size, const Color& color) {
    // Without an application object there is no display to ask, so the ratio falls back to 1.
    const double screen = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // Rounded up to a whole factor of at least 2: a display at 1.25 gives 2 and one at 2.5 gives
    // 3, so size 22 is drawn with 44 or 66 pixels.
    const double ratio = std::max(2.0, std::ceil(screen));
    QImage img = draw_icon(name, static_cast<int>(size * ratio), color);
    // Set after drawing, because the factor was already multiplied into the size; 44 pixels at
    // ratio 2 then count as 22 logical ones.
    img.setDevicePixelRatio(ratio);
    return photo(img);
}

QImage dot_image(int size, const Color& color, const std::optional<Color>& ring, double dpr) {
    size = std::max(1, size);
    WorkCanvas canvas(size, size, SS_ICON, dpr, std::nullopt);
    QPainter p;
    canvas.begin(p);
    const double S = size * SS_ICON;
    p.setPen(Qt::NoPen);
    double inset = 0;
    if (ring) {
        p.setBrush(qcolor(*ring));
        p.drawEllipse(QRectF(0, 0, S, S));
        // With a ring, the disc gives up 16% of the edge on each side; without one it fills the
        // canvas.
        inset = S * 0.16;
    }
    QPainterPath disc;
    disc.addEllipse(QRectF(inset, inset, S - 2 * inset, S - 2 * inset));
    if (ring) {
        // The disc replaces the ring's pixels, so its edge must not pick up the ring colour underneath.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.fillPath(disc, Qt::transparent);
        // Normal blending has to return before the last fill, which would otherwise erase the disc
        // again instead of painting it.
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    p.fillPath(disc, qcolor(color));
    p.end();
    return canvas.reduce();
}

QImage brand_mark(int size, const Color& fg, const Color& bg, double radius) {
    size = std::max(1, size);
    WorkCanvas canvas(size, size, SS_ICON, 1.0, std::nullopt);
    QPainter p;
    canvas.begin(p);
    const int S = size * SS_ICON;
    fill_rounded(p, QRectF(0, 0, S, S), S * radius, qcolor(bg));

    const auto f = hex_rgba(fg), v = hex_rgba("#7C5CE6");
    for (int i = 0; i < S; ++i) {
        // Runs from 0 in the top row to just under 1 in the bottom one, blending from `fg` to the
        // fixed violet. With the default `fg`, red goes from 46 towards 124 and is 85 halfway.
        // Alpha 80 of 255 lets the background show through.
        const double t = static_cast<double>(i) / S;
        QColor row(static_cast<int>(f[0] + (v[0] - f[0]) * t), static_cast<int>(f[1] + (v[1] - f[1]) * t),
                   static_cast<int>(f[2] + (v[2] - f[2]) * t), 80);
        p.fillRect(QRectF(0, i, S, 1), row);
    }

    const double R = S * 0.3, cx = S / 2.0, cy = S / 2.0;
    // Cut to whole pixels: S = 160 gives 8.8, so 8. The box below is inset by half of that, which
    // puts the arc's outer edge exactly on R.
    const double aw = static_cast<int>(S * 0.055);
    QPen arc(qcolor(fg), aw);
    arc.setCapStyle(Qt::FlatCap);
    p.setPen(arc);
    p.setBrush(Qt::NoBrush);
    const QRectF box(cx - R + aw / 2, cy - R + aw / 2, 2 * R - aw, 2 * R - aw);
    // Starts 25 degrees past 9 o'clock and sweeps 130 degrees clockwise, ending 25 degrees short
    // of 3 o'clock, so the arc is symmetric about the top.
    p.drawArc(box, -205 * 16, -130 * 16);

    QPen needle(Qt::white, static_cast<int>(S * 0.045));
    needle.setCapStyle(Qt::RoundCap);
    p.setPen(needle);
    p.drawLine(QPointF(cx, cy), _polar(cx, cy, R * 0.9, 45));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(cx, cy), S * 0.045, S * 0.045);
    p.end();
    return canvas.reduce();
}

QPixmap brand_image(int size, const Color& fg, const Color& bg) {
    const double screen = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // Unlike icon_image, the factor may stay at 1, so an ordinary display gets one image pixel per
    // logical pixel.
    const double ratio = std::max(1.0, std::ceil(screen));
    QImage img = brand_mark(static_cast<int>(size * ratio), fg, bg);
    img.setDevicePixelRatio(ratio);
    return photo(img);
}

// The frame belongs to `master` through Qt's parent ownership; with a null parent the caller must
// delete it. A negative height becomes 0.
QFrame* divider(QWidget* master, const Palette& palette, int height) {
    auto* line = new QFrame(master);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(std::max(0, height));
    // A frame without a shape draws nothing itself; the line is visible only because Qt fills it
    // with the palette's Window colour. That colour is set once, here.
    line->setAutoFillBackground(true);
    QPalette pal = line->palette();
    pal.setColor(QPalette::Window, qcolor(palette.border_soft));
    line->setPalette(pal);
    return line;
}

}  // namespace nimbrel::ui
