/*
 * Draws the speed readout by stacking a cached static layer, a bar filled from a cached gradient,
 * and the texts, then reducing the result to display size. Setters change state and call
 * request_redraw(), which marks the frame dirty and lets a single-shot timer merge bursts into one
 * redraw(). During a run animate_to() sets a target that _anim_step() approaches on a second
 * timer; outside a run the plain value is shown. start() has to come before animate_to() for
 * anything to move.
 */
#include "speed_display.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "color.h"
#include "lanczos_reducer.h"
#include "supersample.h"
#include "typography.h"

namespace nimbrel::ui {

namespace {

constexpr int MARGIN = 24;
constexpr int BAR_H = 14;
constexpr int F = SS_DYN;

struct Geometry {
    double x0, x1, y0, y1;
};

// Logical pixels, measured up from the bottom edge to leave room for the scale labels. A 900 × 200
// canvas gives x from 24 to 876 and y from 148 to 162.
Geometry bar_geometry(int w, int h) {
    const double y0 = h - MARGIN - BAR_H - 14;
    return {static_cast<double>(MARGIN), static_cast<double>(w - MARGIN), y0, y0 + BAR_H};
}

// Takes logical coordinates and returns working pixels. The radius is half the bar height, so the
// ends are semicircles.
QPainterPath bar_path(double x0, double x1, double y0, double y1) {
    QPainterPath path;
    path.addRoundedRect(QRectF(x0 * F, y0 * F, (x1 - x0) * F, (y1 - y0) * F), BAR_H / 2.0 * F, BAR_H / 2.0 * F);
    return path;
}

}  // namespace

SpeedDisplay::SpeedDisplay(QWidget* parent, ThemeManager& tm, QSize size, const QString& unit,
                           const std::optional<Color>& bg)
    : ImageWidget(parent, tm, bg),
      nominal_(size),
      unit_(unit),
      bg_arg_(bg),
      frame_timer_(new QTimer(this)),
      anim_timer_(new QTimer(this)) {
    frame_timer_->setSingleShot(true);
    frame_timer_->setInterval(FRAME_MS);
    anim_timer_->setSingleShot(true);
    anim_timer_->setInterval(ANIM_MS);
    connect(frame_timer_, &QTimer::timeout, this, [this] {
        // The flag is cleared before drawing, so a request made during redraw() would still get
        // its own frame.
        if (!dirty_) return;
        dirty_ = false;
        redraw();
    });
    connect(anim_timer_, &QTimer::timeout, this, [this] { _anim_step(); });
    apply_background();
    redraw();
    refresh_accessible(this);
}

QString SpeedDisplay::accessible_text() const {
    return phase_.isEmpty() ? QStringLiteral("Скорость") : phase_;
}

QString SpeedDisplay::accessible_value() const {
    // The measured value, not the eased one on screen: a reader should not hear the animation's steps.
    const auto [number, unit] = texts_for(running_ ? target_ : value_, unit_);
    return number + QChar(' ') + unit;
}

Color SpeedDisplay::background() const {
    return bg_arg_ ? *bg_arg_ : pal().surface;
}

void SpeedDisplay::start() {
    running_ = true;
    value_ = display_ = target_ = 0;
    request_redraw();
}

// Clearing animating_ matters as much as stopping the timers: if it stayed set, animate_to() in
// the next run would assume a step is pending and never start one.
void SpeedDisplay::stop() {
    running_ = false;
    animating_ = false;
    anim_timer_->stop();
    frame_timer_->stop();
}

// During a run without `instant` only value_ is stored, and the picture keeps following target_.
// Negative input and NaN both become 0, because std::max returns its first argument when the
// comparison is false.
void SpeedDisplay::set_value(double v, bool instant) {
    const QString before = accessible_value();
    value_ = std::max(0.0, v);
    if (accessible_value() != before) announce_value(this);
    if (instant || !running_) {
        display_ = value_;
        request_redraw();
    }
}

void SpeedDisplay::animate_to(double target) {
    const QString before = accessible_value();
    target_ = std::max(0.0, target);
    if (accessible_value() != before) announce_value(this);
    if (!running_) return;
    // A chain already in progress reads the new target_ on its next step, so it must not be
    // started twice.
    if (!animating_) {
        animating_ = true;
        _anim_step();
    }
}

// Each step covers 34% of the remaining distance and rearms the timer, until the gap falls below
// 0.2 or 0.4% of the target, whichever is larger; then it snaps and the chain ends. From 0 to 100
// the display goes 34, 56.4, 71.3 and so on, and snaps once it is within 0.4.
void SpeedDisplay::_anim_step() {
    if (!running_ || !animating_) return;
    const double diff = target_ - display_;
    if (std::abs(diff) < std::max(0.2, target_ * 0.004)) {
        display_ = target_;
        request_redraw();
        animating_ = false;
        return;
    }
    display_ += diff * 0.34;
    request_redraw();
    anim_timer_->start();
}

void SpeedDisplay::set_phase(const QString& text, const std::optional<Color>& color) {
    const bool renamed = text != phase_;
    phase_ = text;
    if (renamed) announce_name(this);
    phase_color_ = color;
    request_redraw();
}

void SpeedDisplay::request_redraw() {
    dirty_ = true;
    if (frame_timer_->isActive()) return;
    frame_timer_->start();
}

// A widget too small to be usable, such as one not laid out yet, falls back to the nominal size.
// The floor applies afterwards: 150 × 92 becomes 200 × 96.
QSize SpeedDisplay::canvas_size() const {
    int w = current_width(), h = current_height();
    if (w < 120 || h < 90) w = nominal_.width(), h = nominal_.height();
    return {std::max(200, w), std::max(96, h)};
}

// Track, border, label and accent colours are not part of the key, so a change to them needs the
// explicit resets in on_theme_switch().
SpeedDisplay::Key SpeedDisplay::key() const {
    const QSize s = canvas_size();
    return {s.width(), s.height(), pal().is_dark, background(), dpr()};
}

double SpeedDisplay::fraction_of(double v) {
    return v <= 0 ? 0.0 : std::clamp(v / MAX_VALUE, 0.0, 1.0);
}

// A visible fill is at least as long as the bar is high, otherwise its round ends would not fit.
// On an 852 px bar, 1 Mbit/s gives 0, 5 gives 14 instead of 4.26, and 500 gives 426.
double SpeedDisplay::fill_length(double fraction, double bar_len) {
    return fraction > 0.002 ? std::max(static_cast<double>(BAR_H), bar_len * fraction) : 0.0;
}

// Precision is chosen from the unrounded number: 99.97 prints as "100.0", 1000 as "1000", and 2500
// as "2.50" in the larger unit.
std::pair<QString, QString> SpeedDisplay::texts_for(double shown, const QString& unit) {
    if (shown > MAX_VALUE) return {QString::asprintf("%.2f", shown / 1000.0), QStringLiteral("Гбит/с")};
    return {QString::asprintf(shown < 100 ? "%.1f" : "%.0f", shown), unit};
}

QString SpeedDisplay::phase_color_now() const {
    const Palette& p = pal();
    const Color base = phase_color_ ? *phase_color_ : p.text3;
    return QString::fromStdString(p.is_dark ? Palette::lighten(base, 0.12) : Palette::darken(base, 0.08));
}

void SpeedDisplay::build_static(const Key& k, int w, int h) {
    const Palette& p = pal();
    WorkCanvas canvas(w, h, F, dpr(), qcolor(background()));
    QPainter painter;
    canvas.begin(painter);
    const Geometry g = bar_geometry(w, h);
    painter.fillPath(bar_path(g.x0, g.x1, g.y0, g.y1), qcolor(p.track));
    const QFont* face = load_font(10 * F);
    if (face) painter.setFont(*face);
    for (int v : {0, 250, 500, 750, 1000}) {
        const double x = g.x0 + (g.x1 - g.x0) * fraction_of(v);
        const QString label = QString::number(v);
        const TextMeasure m = measure_text(face, label);
        // Labels are centred on their tick, except the first and last, which are aligned inward to
        // stay within the ends of the bar.
        double tx = x * F - m.advance / 2;
        if (v == 0) tx = x * F;
        if (v == 1000) tx = x * F - m.advance;
        painter.setPen(qcolor(p.muted));
        painter.drawText(QPointF(tx, (g.y1 + 8) * F - m.ink.top()), label);
        painter.fillRect(QRectF(x * F - F / 2.0, (g.y1 + 1) * F, F, 3 * F), qcolor(p.border));
    }
    painter.end();
    static_layer_ = canvas.image();
    static_key_ = k;
    // Makes redraw(), which checks this layer first, rebuild the gradient too. That is why
    // resizeEvent() can reset static_key_ alone.
    gradient_key_.reset();
}

void SpeedDisplay::build_gradient(const Key& k, int w, int h) {
    const Palette& p = pal();
    WorkCanvas canvas(w, h, F, dpr(), qcolor(p.accent));
    QPainter painter;
    canvas.begin(painter);
    const Geometry g = bar_geometry(w, h);
    const int X0 = static_cast<int>(g.x0 * F), X1 = static_cast<int>(g.x1 * F);
    const double bottom = g.y1 * F + 1;
    for (int x = X0; x <= X1; x += 2) {
        const double t = static_cast<double>(x - X0) / std::max(1, X1 - X0);
        painter.fillRect(QRectF(x, 0, 1, bottom), qcolor(Palette::mix(p.accent, p.accent_end(), t * 0.85)));
    }
    painter.end();
    gradient_ = canvas.image();
    gradient_key_ = k;
}

void SpeedDisplay::redraw() {
    const QSize s = canvas_size();
    const int w = s.width(), h = s.height();
    const Key k = key();
    if (static_key_ != k) build_static(k, w, h);
    if (gradient_key_ != k) build_gradient(k, w, h);

    const Palette& p = pal();
    WorkCanvas canvas(w, h, F, dpr(), std::nullopt);
    // A deep copy keeps the fill and texts out of the cached layer. It has to happen before the
    // painter opens the image.
    canvas.image() = static_layer_.copy();
    QPainter painter;
    canvas.begin(painter);
    const Geometry g = bar_geometry(w, h);

    const double shown = running_ ? display_ : value_;
    const double fill = fill_length(fraction_of(shown), g.x1 - g.x0);
    if (fill > 0) {
        QBrush texture(gradient_);
        // The gradient is stored in device pixels while the painter already scales by the ratio,
        // so the brush undoes that scale. At 1.5, texture pixel 300 lands at working 200 and is
        // painted at device 300.
        texture.setTransform(QTransform::fromScale(1 / canvas.dpr(), 1 / canvas.dpr()));
        painter.fillPath(bar_path(g.x0, g.x0 + fill, g.y0, g.y1), texture);
    }

    const auto [main_text, unit_text] = texts_for(shown, unit_);
    // About a third of the height, held between 36 and 56: a height of 120 gives 40, and 200 gives
    // 56 rather than 68.
    const int main_size = std::max(36, std::min(56, static_cast<int>(h * 0.34)));
    const QFont* main_face = load_font(main_size * F, true);
    const TextMeasure mm = measure_text(main_face, main_text);
    // Positions the baseline from the digits' ink, leaving 14 logical pixels above the bar. If the
    // top of the ink would rise above 9.6 logical pixels, the next line moves the text down
    // instead.
    double main_base = (g.y0 - 14) * F - mm.ink.bottom();
    if (main_base + mm.ink.top() < MARGIN * 0.4 * F) main_base = MARGIN * 0.4 * F - mm.ink.top();
    if (main_face) painter.setFont(*main_face);
    painter.setPen(qcolor(p.text));
    painter.drawText(QPointF(g.x0 * F, main_base), main_text);
    const double ink_top = main_base + mm.ink.top(), ink_bottom = main_base + mm.ink.bottom();

    const QFont* unit_face = load_font(15 * F);
    const TextMeasure um = measure_text(unit_face, unit_text);
    if (unit_face) painter.setFont(*unit_face);
    painter.setPen(qcolor(p.text2));
    painter.drawText(QPointF(g.x0 * F + mm.advance + 12 * F, ink_bottom - um.ink.bottom()), unit_text);

    if (!phase_.isEmpty()) {
        const QFont* phase_face = load_font(10 * F, true);
        const TextMeasure pm = measure_text(phase_face, phase_);
        if (phase_face) painter.setFont(*phase_face);
        painter.setPen(qcolor(phase_color_now().toStdString()));
        const double centre = (ink_top + ink_bottom) / 2;
        // Right-aligned to the bar's end, with its ink centred on the height of the digits' ink.
        painter.drawText(QPointF(g.x1 * F - pm.advance, centre - (pm.ink.top() + pm.ink.bottom()) / 2), phase_);
    }
    painter.end();
    show_image(canvas.reduce());
}

void SpeedDisplay::on_theme_switch() {
    apply_background();
    static_key_.reset();
    gradient_key_.reset();
    redraw();
}

void SpeedDisplay::resizeEvent(QResizeEvent*) {
    static_key_.reset();
    request_redraw();
}

}  // namespace nimbrel::ui
