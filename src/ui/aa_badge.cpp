/*
 * Paints a short text on a tinted rounded plate as one image and fixes the widget to that image's
 * size. The text is measured before the canvas exists, so set_text can change the badge's width as
 * well as its caption.
 */
#include "aa_badge.h"

#include <QPainter>
#include <cmath>

#include "color.h"
#include "supersample.h"
#include "typography.h"

namespace nimbrel::ui {

AABadge::AABadge(QWidget* parent, ThemeManager& tm, BadgeOptions options)
    : ImageWidget(parent, tm, options.bg), o_(std::move(options)) {
    render();
}

// An unknown colour key falls back to the accent. Light and dark themes shift the text in opposite
// directions, darker or lighter, to set it off from the plate.
AABadge::Colors AABadge::_colors() const {
    const Palette& p = pal();
    const Color* token = p.token(o_.color_key);
    const Color& color = token ? *token : p.accent;
    const Color bg = background();
    return {Palette::mix(color, bg, p.is_dark ? 0.82 : 0.86),
            p.is_dark ? Palette::lighten(color, 0.25) : Palette::darken(color, 0.1)};
}

void AABadge::render() {
    const Colors c = _colors();
    const QFont* face = load_font(o_.font_size * SS, true);
    const TextMeasure tm = measure_text(face, o_.text);
    // The advance is measured at SS times the size, so it is divided back before the 20 px of side
    // padding is added: a 30 px text gives a width of 50. Font size 10 gives a height of 22.
    const int w = static_cast<int>(tm.advance / SS + 20);
    const int h = static_cast<int>(o_.font_size + 12);
    WorkCanvas canvas(w, h, SS, dpr(), qcolor(background()));
    QPainter p;
    canvas.begin(p);
    const double W = canvas.width(), H = canvas.height();
    fill_rounded(p, QRectF(0, 0, W, H), std::trunc(0.32 * H), qcolor(c.fill));
    if (!o_.text.isEmpty()) {
        if (face) p.setFont(*face);
        p.setPen(qcolor(c.text));
        p.drawText(QPointF((W - tm.advance) / 2, (H - tm.ink.height()) / 2 - tm.ink.top()), o_.text);
    }
    p.end();
    setFixedSize(w, h);
    show_image(canvas.reduce());
}

void AABadge::set_text(const QString& text) {
    o_.text = text;
    render();
}

}  // namespace nimbrel::ui
