/*
 * Draws the bar into an image and lets painting copy it. A new value, a resize or a theme change
 * each go through render(), which rebuilds the image and schedules a repaint.
 */
#include "progress.h"

#include <QPainter>
#include <QPointer>
#include <algorithm>
#include <cmath>

#include "color.h"
#include "supersample.h"

namespace nimbrel::screens {

Progress::Progress(QWidget* parent, ui::ThemeManager& tm, int height, const std::optional<ui::Color>& bg)
    : QWidget(parent), tm_(tm), tm_alive_(tm.lifetime()), height_(height), bg_(bg ? *bg : ui::resolve_bg(parent, tm)) {
    setFixedHeight(height_);
    // The guarded pointer turns a theme callback into a no-op once the bar is gone.
    subscription_ = tm_.subscribe([self = QPointer<Progress>(this)](const ui::Palette&) {
        if (self) self->render();
    });
    render();
    ui::refresh_accessible(this);
}

Progress::~Progress() {
    // The manager may be destroyed first, and its reference must not be touched then.
    if (!tm_alive_.expired()) tm_.unsubscribe(subscription_);
}

void Progress::set(double value) {
    const QString before = accessible_value();
    // NaN becomes 0 first, because clamp would let it through.
    value_ = std::clamp(std::isnan(value) ? 0.0 : value, 0.0, 1.0);
    render();
    // Compares rounded percentages, so moving from 0.501 to 0.504 announces nothing: both read 50
    // %.
    if (accessible_value() != before) ui::announce_value(this);
}

QString Progress::accessible_value() const {
    return QStringLiteral("%1 %").arg(static_cast<int>(std::lround(value_ * 100)));
}

void Progress::render() {
    const ui::Palette& p = tm_.palette();
    const int w = std::max(20, width());
    const double dpr = devicePixelRatioF();
    image_ = ui::rounded_image(w, height_, height_ / 2, p.track, std::nullopt, 1, bg_, dpr);
    // Never shorter than the bar is high: at width 200 and height 7, a value of 0.01 gives 2,
    // raised to 7.
    if (value_ > 0) {
        // Same radius as the track, so the bar's left end follows the track's rounding.
        const int filled = std::max(height_, static_cast<int>(w * value_));
        QPainter painter(&image_);
        painter.setRenderHint(QPainter::Antialiasing);
        ui::fill_rounded(painter, QRectF(0, 0, filled, height_), height_ / 2, ui::qcolor(p.accent));
    }
    update();
}

void Progress::resizeEvent(QResizeEvent*) {
    render();
}

void Progress::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ui::qcolor(bg_));
    if (!image_.isNull()) painter.drawImage(QPointF(0, 0), image_);
}

}  // namespace nimbrel::screens
