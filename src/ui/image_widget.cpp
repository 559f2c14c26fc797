/*
 * Holds the latest image of a control and paints it over the background, with the keyboard focus
 * ring on top. A subclass draws in `render()` and delivers through show_image, which schedules the
 * repaint; a theme switch runs the same path again. The constructor does not render, so only the
 * background is painted until a first image arrives.
 */
#include "image_widget.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPointer>
#include <cmath>

#include "color.h"
#include "supersample.h"

namespace nimbrel::ui {

ImageWidget::ImageWidget(QWidget* parent, ThemeManager& tm, const std::optional<Color>& bg)
    : QWidget(parent), tm_(tm), tm_alive_(tm.lifetime()), bg_(bg ? *bg : resolve_bg(parent, tm)) {
    setProperty("bg", QString::fromStdString(bg_));
    // The QPointer turns null once the widget is gone, so a late notification does nothing.
    subscription_ = tm_.subscribe([self = QPointer<ImageWidget>(this)](const Palette&) {
        if (self) self->on_theme_switch();
    });
}

ImageWidget::~ImageWidget() {
    // The manager may be destroyed first, leaving `tm_` dangling; the expired token shows that
    // without touching it.
    if (!tm_alive_.expired()) tm_.unsubscribe(subscription_);
}

QSize ImageWidget::sizeHint() const {
    if (image_.isNull()) return QWidget::sizeHint();
    return (QSizeF(image_.size()) / image_.devicePixelRatio()).toSize();
}

void ImageWidget::on_theme_switch() {
    apply_background();
    render();
}

void ImageWidget::show_image(QImage image) {
    // Measured before the image is replaced, so the layout is disturbed only when the logical size
    // really changes.
    const QSize before = sizeHint();
    image_ = std::move(image);
    ++renders_;
    if (sizeHint() != before) updateGeometry();
    update();
}

void ImageWidget::apply_background() {
    setProperty("bg", QString::fromStdString(background()));
    update();
}

void ImageWidget::set_hand_cursor() {
    setCursor(Qt::PointingHandCursor);
}

int ImageWidget::current_width() const {
    // Before a first resize, width() reports Qt's default geometry, which would pass for a real
    // size.
    return testAttribute(Qt::WA_Resized) ? width() : 0;
}
int ImageWidget::current_height() const {
    return testAttribute(Qt::WA_Resized) ? height() : 0;
}

double ImageWidget::dpr() const {
    return devicePixelRatioF();
}

void ImageWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), qcolor(background()));
    if (image_.isNull()) return;
    const QSizeF logical = QSizeF(image_.size()) / image_.devicePixelRatio();
    // Differences under 2 px are never re-rendered: stretching those would only blur the outline.
    if (stretch_while_resizing_ &&
        (std::abs(logical.width() - width()) >= 2 || std::abs(logical.height() - height()) >= 2)) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(rect()), image_);
    } else {
        // Centred like a label centres its image; the images are whole pixels, so stay on the pixel grid.
        const QPointF at = center_image_ ? QPointF(std::floor((width() - logical.width()) / 2),
                                                   std::floor((height() - logical.height()) / 2))
                                         : QPointF(0, 0);
        p.drawImage(at, image_);
    }
    // Painted last so the image cannot cover it; the early return above means a widget without an
    // image shows no ring.
    ring_.paint(p, focus_rect(), focus_radius(), pal().accent, dpr());
}

void ImageWidget::set_keyboard_focusable(bool focusable) {
    setFocusPolicy(focusable ? Qt::TabFocus : Qt::NoFocus);
    // Changing the policy does not take away focus already held, so it is dropped explicitly.
    if (!focusable && hasFocus()) clearFocus();
}

void ImageWidget::focusInEvent(QFocusEvent* event) {
    if (ring_.focus_in(event->reason())) update();
}

void ImageWidget::focusOutEvent(QFocusEvent*) {
    if (ring_.focus_out()) update();
}

}  // namespace nimbrel::ui
