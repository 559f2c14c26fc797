#pragma once

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPointF>
#include <optional>

#include "palette.h"

class QWidget;

namespace nimbrel::ui {

class ThemeManager;

inline constexpr int SS = 3;      // rounded elements and the controls
inline constexpr int SS_DYN = 2;  // gauge and graph, redrawn many times a second
inline constexpr int SS_ICON = 4;

// A working canvas of (w × h logical pixels) × factor × device-pixel ratio. Painters opened with `painter()`
// are scaled by the ratio only, so drawing code uses working pixels (logical × factor), and `reduce()` brings
// the result back to w × h logical pixels with Lanczos-3 at the display's resolution.
class WorkCanvas {
  public:
    WorkCanvas(int w, int h, int factor, double dpr, std::optional<QColor> fill);

    QImage& image() { return image_; }
    int width() const { return w_ * factor_; }
    int height() const { return h_ * factor_; }
    int factor() const { return factor_; }
    double dpr() const { return dpr_; }
    void begin(QPainter& p);
    QImage reduce() const;

  private:
    int w_, h_, factor_;
    double dpr_;
    QImage image_;
};

// The colour behind a widget: its parent's "fg_color", then "bg" dynamic property (a colour string, or a
// (light, dark) pair as a string list), skipping "transparent"; else the palette's bg.
Color resolve_bg(const QWidget* parent, const ThemeManager& tm);

// Opaque w × h image (at `dpr`) of a rounded rectangle; the corners show `background` (or `fill`), and a
// border of `border_width` pixels is drawn inward when a border colour is given.
QImage rounded_image(int width, int height, int radius, const Color& fill, const std::optional<Color>& border = {},
                     int border_width = 1, const std::optional<Color>& background = {}, double dpr = 1.0);

QPixmap photo(const QImage& image);

// 0° points right, 90° up, on a y-down screen.
QPointF _polar(double cx, double cy, double r, double deg);

// A rounded rectangle covering [x0, x1] × [y0, y1] in working pixels; an inward outline of `bw` when given.
void fill_rounded(QPainter& p, const QRectF& box, double radius, const QColor& fill, const QColor* border = nullptr,
                  double bw = 0);

}  // namespace nimbrel::ui
