/*
 * Measures every run first, sizes one image to hold them all, then draws them along a shared
 * baseline. The first loop stores a face and a measurement per run, and the drawing loop relies on
 * `runs` and `parts` having the same order and length. `wordmark` passes two bold runs through
 * this and shows the result in a label on a filled frame, with the colours fixed at the time of
 * the call.
 */
#include "text_image.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>

#include "color.h"
#include "supersample.h"
#include "typography.h"

namespace nimbrel::ui {

QImage text_image(const std::vector<TextRun>& parts, int size, const Color& bg, bool /*display*/, int tracking,
                  double dpr) {
    struct Run {
        const QFont* face;
        TextMeasure m;
    };
    std::vector<Run> runs;
    double total = 0, top = 0, bottom = 0;
    // Lets the first run with ink set both bounds. Comparing against the initial zeros instead
    // would tie the box to the baseline even when all ink lies above it.
    bool any_ink = false;
    for (const auto& part : parts) {
        const QFont* face = load_font(size, part.bold);
        Run r{face, measure_text(face, part.text)};
        total += r.m.advance;
        if (!r.m.ink.isEmpty()) {
            top = any_ink ? std::min(top, r.m.ink.top()) : r.m.ink.top();
            bottom = any_ink ? std::max(bottom, r.m.ink.bottom()) : r.m.ink.bottom();
            any_ink = true;
        }
        runs.push_back(r);
    }
    if (!parts.empty()) total += tracking * static_cast<double>(parts.size() - 1);
    // Rounding outward keeps partly covered pixel rows: ink from -13.4 to 3.2 becomes -14 to 4, so
    // the image is 18 + 2 = 20 high and the baseline sits at 1 + 14 = 15. Without ink both bounds
    // stay 0 and the image is 1 + 2 = 3 high.
    top = std::floor(top);
    bottom = std::ceil(bottom);
    const int height = std::max(1, static_cast<int>(bottom - top));
    const int w = std::max(1, static_cast<int>(total)) + 2, h = height + 2;

    if (dpr <= 0) dpr = 1.0;
    QImage img(std::max(1, static_cast<int>(std::lround(w * dpr))), std::max(1, static_cast<int>(std::lround(h * dpr))),
               QImage::Format_ARGB32_Premultiplied);
    // From here the painter works in logical units, so the positions below need no scaling: a
    // width of 52 at a ratio of 1.5 is backed by 78 real pixels.
    img.setDevicePixelRatio(dpr);
    img.fill(qcolor(bg));
    QPainter p(&img);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::Antialiasing);
    double x = 1;
    const double baseline = 1 - top;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (runs[i].face) p.setFont(*runs[i].face);
        p.setPen(qcolor(parts[i].color));
        p.drawText(QPointF(x, baseline), parts[i].text);
        x += std::nearbyint(runs[i].m.advance) + tracking;  // ties go to the even neighbour
    }
    p.end();
    return img;
}

QWidget* wordmark(QWidget* master, const Palette& palette, int base, const QString& sub, const QString& lead,
                  const std::optional<Color>& bg) {
    const Color back = bg ? *bg : palette["bg"];
    auto* frame = new QWidget(master);
    frame->setProperty("bg", QString::fromStdString(back));
    frame->setAutoFillBackground(true);
    QPalette pal = frame->palette();
    pal.setColor(QPalette::Window, qcolor(back));
    frame->setPalette(pal);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(frame);
    const double dpr = master ? master->devicePixelRatioF() : 1.0;
    label->setPixmap(
        photo(text_image({{lead, palette.text, true}, {sub, palette.accent, true}}, base, back, false, 0, dpr)));
    layout->addWidget(label);
    return frame;
}

}  // namespace nimbrel::ui
