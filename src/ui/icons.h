#pragma once

#include <QImage>
#include <QPixmap>
#include <optional>
#include <string_view>

#include "palette.h"

class QFrame;
class QWidget;

namespace nimbrel::ui {

// Line icons drawn at 4× and reduced; unknown names draw a plain circle. RGBA (premultiplied), size × size
// logical pixels at the device-pixel ratio `dpr`.
QImage draw_icon(std::string_view name, int size = 22, const Color& color = "#7DD3FC",
                 const std::optional<Color>& bg = {}, double dpr = 1.0);
QImage icon_bitmap(std::string_view name, int size, const Color& color);
// Shown at size × size logical pixels; drawn at twice that (or the display's ratio, if higher) to stay sharp.
QPixmap icon_image(std::string_view name, int size, const Color& color);

QImage dot_image(int size = 9, const Color& color = "#F2555A", const std::optional<Color>& ring = {}, double dpr = 1.0);

QImage brand_mark(int size = 40, const Color& fg = "#2E9BFF", const Color& bg = "#151F33", double radius = 0.3);
QPixmap brand_image(int size = 40, const Color& fg = "#2E9BFF", const Color& bg = "#151F33");

QFrame* divider(QWidget* master, const Palette& palette, int height = 1);

}  // namespace nimbrel::ui
