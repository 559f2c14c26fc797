#include "tray_image.h"

#include <QPainter>
#include <QPen>
#include <algorithm>
#include <system_error>

#include "core/files.h"
#include "lanczos_reducer.h"

namespace nimbrel::screens {

QImage make_tray_image(int size, const std::filesystem::path& icon_file) {
    if (size <= 0) return {};
    try {
        const std::filesystem::path file = icon_file.empty() ? core::resource_path("icon.ico") : icon_file;
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) {
            QImage icon(QString::fromStdString(file.string()));
            if (!icon.isNull())
                return ui::LanczosReducer::resize(icon.convertToFormat(QImage::Format_ARGB32), size, size)
                    .convertToFormat(QImage::Format_ARGB32);
        }
    } catch (...) {
        // An unreadable resource falls back to the drawn mark.
    }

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

}  // namespace nimbrel::screens
