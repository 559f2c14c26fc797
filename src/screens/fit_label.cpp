/*
 * Replaces QLabel's painting so that one line of text shrinks to the width it is given: the size
 * hint lets a layout squeeze the label, and paintEvent() draws at the size drawn_point_size()
 * works out.
 */
#include "fit_label.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>

#include "color.h"

namespace nimbrel::screens {

QSize FitLabel::minimumSizeHint() const {
    // QLabel's own minimum is the text's width, which would keep a layout from ever making the
    // label narrower than its text.
    return {24, QLabel::minimumSizeHint().height()};
}

double FitLabel::drawn_point_size() const {
    QFont face = font();
    const double available = contentsRect().width();
    const double natural = QFontMetricsF(face).horizontalAdvance(text());
    if (natural <= available || natural <= 0) return face.pointSizeF();
    // Width is treated as proportional to point size: 18 pt text that needs 120 px but has 80 is
    // drawn at 12 pt. Shrinking stops at 6 pt.
    return std::max(6.0, face.pointSizeF() * available / natural);
}

void FitLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont face = font();
    face.setPointSizeF(drawn_point_size());
    painter.setFont(face);
    const QVariant color = property("color");
    painter.setPen(color.isValid() ? ui::qcolor(color.toString().toStdString()) : palette().color(foregroundRole()));
    // On the same baseline as at full size, so a smaller figure still lines up with its unit.
    const double baseline = contentsRect().top() + QFontMetricsF(font()).ascent();
    painter.drawText(QPointF(contentsRect().left(), baseline), text());
}

}  // namespace nimbrel::screens
