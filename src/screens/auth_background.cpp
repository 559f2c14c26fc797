/*
 * Repaints the whole backdrop on each paint event, from back to front: gradient, glows, arcs.
 * Shapes are placed by fractions of the current size, so they scale with the widget. The flat
 * panel colour set in the constructor is what shows when painting is skipped.
 */
#include "auth_background.h"

#include <QPainter>
#include <array>

#include "color.h"
#include "labels.h"
#include "theme_manager.h"

namespace nimbrel::screens {

AuthBackground::AuthBackground(QWidget* parent, ui::ThemeManager& tm) : QWidget(parent), tm_(tm) {
    paint_panel(this, tm.palette().bg);
}

void AuthBackground::paintEvent(QPaintEvent*) {
    const int w = width(), h = height();
    if (w < 60 || h < 60) return;
    try {
        const ui::Palette& p = tm_.palette();
        const bool dark = p.is_dark;
        const QColor top = ui::qcolor(dark ? "#0B1220" : "#F4F7FB");
        const QColor bottom = ui::qcolor(dark ? "#111C30" : "#E3EBF8");
        const std::array<const char*, 3> glows = dark ? std::array<const char*, 3>{"#12203A", "#16294A", "#1B3358"}
                                                      : std::array<const char*, 3>{"#EAF0FA", "#E2EAF7", "#DAE4F5"};
        QPainter painter(this);
        // One line per row, drawn before antialiasing is switched on so the rows stay crisp.
        for (int y = 0; y < h; ++y) {
            // Halfway down, t is 0.5, and the dark theme's red goes from 11 to 17 by way of 14.
            const double t = static_cast<double>(y) / h;
            auto channel = [t](int a, int b) { return static_cast<int>(a + (b - a) * t); };
            painter.setPen(QColor(channel(top.red(), bottom.red()), channel(top.green(), bottom.green()),
                                  channel(top.blue(), bottom.blue())));
            painter.drawLine(0, y, w, y);
        }
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        for (int i = 0; i < 3; ++i) {
            painter.setBrush(ui::qcolor(glows[i]));
            // The first glow spans 0.66 to 1.3 of the width and the last 0.76 to 1.22, so each
            // lies inside the one before and the right side is clipped.
            const double x0 = w * (0.66 + 0.05 * i), x1 = w * (1.3 - 0.04 * i);
            const double y0 = -h * (0.28 - 0.05 * i), y1 = h * (0.94 - 0.06 * i);
            painter.drawEllipse(QRectF(x0, y0, x1 - x0, y1 - y0));
        }
        painter.setBrush(Qt::NoBrush);
        // Angles count counter-clockwise from three o'clock, in sixteenths of a degree.
        painter.setPen(QPen(ui::qcolor(p.accent), 2));
        painter.drawArc(QRectF(0.72 * w, -0.1 * h, 0.58 * w, 0.96 * h), 170 * 16, 160 * 16);
        painter.setPen(QPen(ui::qcolor(p.accent2), 1));
        painter.drawArc(QRectF(0.78 * w, 0.02 * h, 0.46 * w, 0.70 * h), 185 * 16, 140 * 16);
        // Reached only by a painting that ran to its end.
        ++paints_;
    } catch (...) {
        // A failed backdrop leaves the plain background; the screen works without it.
    }
}

}  // namespace nimbrel::screens
