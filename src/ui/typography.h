#pragma once

#include <QFont>
#include <QRectF>
#include <QString>
#include <array>

namespace nimbrel::ui {

inline constexpr const char* FONT_FAMILY = "Segoe UI";
inline constexpr std::array<const char*, 4> FONT_TEXT = {"Segoe UI Variable Text", "Segoe UI", "Inter", "Arial"};
inline constexpr std::array<const char*, 5> FONT_DISPLAY = {"Segoe UI Variable Display", "Segoe UI Semibold",
                                                            "Segoe UI", "Inter", "Arial"};
inline constexpr std::array<int, 8> TYPE_SCALE = {10, 11, 12, 13, 15, 20, 28, 56};

// First installed candidate, cached per flag for the process lifetime.
QString font_family(bool display = false);

// Toolkit font in points: never below 10, the display family from 20 up. A fresh object on every call.
QFont f(double size, bool bold = false);

// Face for drawing text into images, at `size` pixels. Cached per (integer size, bold) for the process
// lifetime; the pointer stays valid. nullptr means no face could be had and the painter's default applies.
const QFont* load_font(double size, bool bold = false);

// Text measured the way the drawings place it: `advance` is the pen advance, `ink` the tight box of the
// glyphs relative to a baseline origin at (0, 0).
struct TextMeasure {
    double advance = 0;
    QRectF ink;
    double ascent = 0;
};
TextMeasure measure_text(const QFont* face, const QString& text);

}  // namespace nimbrel::ui
