// Plain toolkit labels and panels in palette colours. The colour a label shows is kept in its "color" property,
// so callers and tests read back what was set instead of parsing style sheets.
#pragma once

#include <QString>

#include "palette.h"

class QLabel;
class QVBoxLayout;
class QWidget;

namespace nimbrel::screens {

using ui::Color;

QLabel* make_label(QWidget* parent, const QString& text, double size, bool bold, const Color& color);
// A label that wraps its text at `wrap` pixels (or the width it is given, when narrower) and asks for the height of
// the lines it then draws, so a layout that aligns it never cuts off its last line.
QLabel* make_wrapped_label(QWidget* parent, const QString& text, double size, const Color& color, int wrap);
void set_label_color(QLabel* label, const Color& color);
Color label_color(const QLabel* label);

// The running system's name for texts such as "Приложение для Windows" (or "… для Linux").
QString platform_name();

// A plain frame painted in `bg`; children drawn as images take it as their background.
QWidget* make_panel(QWidget* parent, const Color& bg);
void paint_panel(QWidget* panel, const Color& bg);

// A vertical layout on `w` with these margins (left, top, right, bottom) and spacing.
QVBoxLayout* column(QWidget* w, int l, int t, int r, int b, int spacing = 0);

// The rounded `surface` body of a popup panel with its `border` outline, kept beneath the panel's children.
QLabel* popup_background(QWidget* panel, const ui::Palette& p, int width, int height, int radius = 12);

}  // namespace nimbrel::screens
