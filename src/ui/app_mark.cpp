#include "app_mark.h"

#include <QPainter>
#include <QPen>
#include <algorithm>

namespace nimbrel::ui {

QImage draw_app_mark(int size) {
    if (size <= 0) return {};
    QImage image(size, size, QImage::Format_ARGB32);
    if (image.isNull()) return {};
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The ring's outer edge touches the 3-px margin, so the pen runs half its width inside it.
    const double ring = std::max(2, size / 12);
    QPen ring_pen(QColor(0, 163, 255), ring);
    p.setPen(ring_pen);
    p.setBrush(Qt::NoBrush);
    const double inset = 3 + ring / 2;
    p.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
    const int c = size / 2;
    const int reach = size / 5;
    QPen needle(QColor(0, 240, 255), std::max(2, size / 14));
    needle.setCapStyle(Qt::FlatCap);
    p.setPen(needle);
    p.drawLine(QPointF(c, c), QPointF(c + reach, c - reach));
    p.end();
    return image;
}

}  // namespace nimbrel::ui
