/*
 * Provides the oversized canvas that widgets paint on and the helpers for rounded shapes,
 * backgrounds and angles. A caller constructs a WorkCanvas, opens a painter with begin(), draws in
 * working pixels, ends the painter and calls reduce() for the display-size image. rounded_image()
 * follows that same path, with fill_rounded() doing the painting.
 */
#include "supersample.h"

#include <QPainterPath>
#include <QStringList>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "color.h"
#include "lanczos_reducer.h"
#include "theme_manager.h"

namespace nimbrel::ui {

namespace {

int physical(int logical, double dpr) {
    return std::max(1, static_cast<int>(std::lround(logical * dpr)));
}

}  // namespace

WorkCanvas::WorkCanvas(int w, int h, int factor, double dpr, std::optional<QColor> fill)
    : w_(std::max(1, w)), h_(std::max(1, h)), factor_(std::max(1, factor)), dpr_(dpr > 0 ? dpr : 1.0) {
    image_ = QImage(physical(w_ * factor_, dpr_), physical(h_ * factor_, dpr_), QImage::Format_ARGB32_Premultiplied);
    image_.fill(fill ? *fill : QColor(Qt::transparent));
}

void WorkCanvas::begin(QPainter& p) {
    p.begin(&image_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The scale comes from the real image size, not from dpr_, because the size was rounded. 303
    // working pixels at 1.25 make 379 device pixels, so the factor is 379/303 and drawing reaches
    // the last column exactly.
    p.scale(static_cast<double>(image_.width()) / (w_ * factor_),
            static_cast<double>(image_.height()) / (h_ * factor_));
}

QImage WorkCanvas::reduce() const {
    QImage out = LanczosReducer::resize(image_, physical(w_, dpr_), physical(h_, dpr_));
    // Tagging the ratio makes Qt show the image at its logical size instead of enlarged.
    out.setDevicePixelRatio(dpr_);
    return out;
}

Color resolve_bg(const QWidget* parent, const ThemeManager& tm) {
    const Palette& p = tm.palette();
    if (parent) {
        for (const char* option : {"fg_color", "bg"}) {
            const QVariant v = parent->property(option);
            if (!v.isValid()) continue;
            QString value;
            if (v.metaType().id() == QMetaType::QStringList) {
                const QStringList pair = v.toStringList();
                if (pair.isEmpty()) continue;
                // A list with a single entry serves both themes.
                value = p.is_dark && pair.size() >= 2 ? pair[1] : pair[0];
            } else {
                value = v.toString();
            }
            if (!value.isEmpty() && value != QLatin1String("transparent")) return value.toStdString();
        }
    }
    return p.bg;
}

void fill_rounded(QPainter& p, const QRectF& box, double radius, const QColor& fill, const QColor* border, double bw) {
    // Limits the radius to half the shorter side: 50 on a 40 × 20 box becomes 10. The box must not
    // have a negative size, as std::clamp needs an upper bound no lower than 0.
    radius = std::clamp(radius, 0.0, std::min(box.width(), box.height()) / 2);
    p.setPen(Qt::NoPen);
    if (border && bw > 0) {
        QPainterPath outer;
        outer.addRoundedRect(box, radius, radius);
        // The border is a full shape with the fill laid over it, so a translucent fill lets the
        // border colour show through. The inner radius shrinks by bw to keep the band even around
        // corners; when nothing is left inside, only the border colour remains.
        p.fillPath(outer, *border);
        const QRectF inner = box.adjusted(bw, bw, -bw, -bw);
        if (inner.width() > 0 && inner.height() > 0) {
            const double r = std::max(0.0, radius - bw);
            QPainterPath in;
            in.addRoundedRect(inner, r, r);
            p.fillPath(in, fill);
        }
        return;
    }
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    p.fillPath(path, fill);
}

QImage rounded_image(int width, int height, int radius, const Color& fill, const std::optional<Color>& border,
                     int border_width, const std::optional<Color>& background, double dpr) {
    const int w = std::max(2, width), h = std::max(2, height);
    WorkCanvas canvas(w, h, SS, dpr, qcolor(background ? *background : fill));
    QPainter p;
    canvas.begin(p);
    const double bw = std::max(0, border_width) * SS;
    const QColor border_color = border ? qcolor(*border) : QColor();
    // The shape spans the whole canvas so a 1-px outline lands exactly on the outermost pixel row and stays
    // crisp; only the corners show the background.
    fill_rounded(p, QRectF(0, 0, canvas.width(), canvas.height()), std::max(0, radius) * SS, qcolor(fill),
                 border && bw > 0 ? &border_color : nullptr, bw);
    p.end();
    return canvas.reduce();
}

QPixmap photo(const QImage& image) {
    QPixmap pm = QPixmap::fromImage(image);
    pm.setDevicePixelRatio(image.devicePixelRatio());
    return pm;
}

QPointF _polar(double cx, double cy, double r, double deg) {
    const double rad = deg * std::numbers::pi / 180.0;
    // Sine is subtracted because y grows downward: 90° around (50, 50) with radius 10 gives (50,
    // 40).
    return {cx + r * std::cos(rad), cy - r * std::sin(rad)};
}

}  // namespace nimbrel::ui
