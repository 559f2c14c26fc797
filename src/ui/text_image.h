#pragma once

#include <QImage>
#include <QString>
#include <vector>

#include "palette.h"

class QWidget;

namespace nimbrel::ui {

struct TextRun {
    QString text;
    Color color;
    bool bold = false;
};

// Text drawn straight at its final size: the rasteriser already anti-aliases glyphs, and skipping the reduction
// keeps strokes sharper. The image is the runs' advance plus a 1-px margin, the ink's height plus 1 px above and
// below. `display` is accepted for symmetry with the toolkit fonts and does not change the face.
QImage text_image(const std::vector<TextRun>& parts, int size, const Color& bg, bool display = false, int tracking = 0,
                  double dpr = 1.0);

// The two-tone product word ("Nim" + "brel") on a plain frame; it does not follow theme switches.
QWidget* wordmark(QWidget* master, const Palette& palette, int base = 19, const QString& sub = QStringLiteral("brel"),
                  const QString& lead = QStringLiteral("Nim"), const std::optional<Color>& bg = {});

}  // namespace nimbrel::ui
