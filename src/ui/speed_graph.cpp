/*
 * Plots the latest samples as a smoothed line over a fading fill. add(), clear() and set_color()
 * only change state and request a frame; a single-shot timer merges the requests into one
 * redraw(). That method scales the samples to the plot area, passes them through smooth(), and
 * paints grid, fill, line, end ring and peak label, or a caption while there are fewer than two
 * samples. The gradient behind the fill is cached until its key changes or the theme switches.
 */
#include "speed_graph.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "color.h"
#include "supersample.h"
#include "typography.h"

namespace nimbrel::ui {

namespace {

constexpr int F = SS_DYN;
constexpr int LEFT = 10, RIGHT = 10, TOP = 14, BOTTOM = 12;

}  // namespace

SpeedGraph::SpeedGraph(QWidget* parent, ThemeManager& tm, QSize size, int max_points, const std::optional<Color>& bg)
    : ImageWidget(parent, tm, bg),
      nominal_(size),
      max_points_(std::max(1, max_points)),
      bg_arg_(bg),
      frame_timer_(new QTimer(this)) {
    frame_timer_->setSingleShot(true);
    frame_timer_->setInterval(FRAME_MS);
    connect(frame_timer_, &QTimer::timeout, this, [this] {
        if (!dirty_) return;
        dirty_ = false;
        redraw();
    });
    apply_background();
    redraw();
}

Color SpeedGraph::background() const {
    return bg_arg_ ? *bg_arg_ : pal().surface;
}

// The key is resolved on every call, so the colour follows the current palette. A key that names
// no token falls back to the accent.
Color SpeedGraph::graph_color() const {
    const Color* c = pal().token(color_key_);
    return c ? *c : pal().accent;
}

void SpeedGraph::add(double v) {
    points_.push_back(std::max(0.0, v));
    while (static_cast<int>(points_.size()) > max_points_)
        points_.pop_front();
    request_redraw();
}

void SpeedGraph::clear() {
    points_.clear();
    request_redraw();
}

void SpeedGraph::set_color(const std::string& key) {
    color_key_ = key;
    request_redraw();
}

// While the timer runs, further calls only set the flag, so the pending frame picks up all changes
// made before it fires.
void SpeedGraph::request_redraw() {
    dirty_ = true;
    if (frame_timer_->isActive()) return;
    frame_timer_->start();
}

// Doubling the first and last points gives the end segments the outer neighbours the formula
// needs. Three points make two segments and 17 vertices; fewer than three are returned unchanged.
std::vector<QPointF> SpeedGraph::smooth(const std::vector<QPointF>& pts) {
    if (pts.size() < 3) return pts;
    std::vector<QPointF> ext;
    ext.reserve(pts.size() + 2);
    ext.push_back(pts.front());
    ext.insert(ext.end(), pts.begin(), pts.end());
    ext.push_back(pts.back());
    std::vector<QPointF> out;
    out.reserve(8 * (pts.size() - 1) + 1);
    for (size_t i = 1; i + 2 < ext.size(); ++i) {
        const QPointF p0 = ext[i - 1], p1 = ext[i], p2 = ext[i + 1], p3 = ext[i + 2];
        for (int s = 0; s < 8; ++s) {
            const double t = s / 8.0, t2 = t * t, t3 = t2 * t;
            // At t = 0 this is exactly p1, so the curve passes through the samples. For the values
            // 0, 0, 10, 10 the middle of the segment, t = 0.5, gives 5. The loop stops at t = 7/8,
            // which is why the last point is appended separately.
            out.push_back(0.5 * (2 * p1 + (p2 - p0) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t2 +
                                 (3 * p1 - p0 - 3 * p2 + p3) * t3));
        }
    }
    out.push_back(pts.back());
    return out;
}

QString SpeedGraph::peak_text(double peak) {
    if (peak < 1000) return QStringLiteral("пик ") + QString::asprintf("%.0f", peak);
    return QStringLiteral("пик ") + QString::asprintf("%.2fG", peak / 1000.0);
}

// Must apply the same rules as redraw(), including the substitute peak of 1 when all samples are
// 0, or it would differ from the label drawn.
QString SpeedGraph::peak_label() const {
    if (points_.size() < 2) return {};
    const double peak = *std::max_element(points_.begin(), points_.end());
    return peak_text(peak > 0 ? peak : 1.0);
}

void SpeedGraph::redraw() {
    int w = nominal_.width(), h = nominal_.height();
    // Both dimensions must pass the threshold; otherwise the whole nominal size is used, never a
    // mix of the two.
    if (current_width() > 80 && current_height() > 40) w = current_width(), h = current_height();
    const Palette& p = pal();
    const Color bg = background();
    const Color color = graph_color();
    WorkCanvas canvas(w, h, F, dpr(), qcolor(bg));
    QPainter painter;
    canvas.begin(painter);
    const double pw = w - LEFT - RIGHT, ph = h - TOP - BOTTOM;

    const QColor grid = qcolor(Palette::mix(p.border_soft, bg, 0.35));
    for (int k = 1; k <= 3; ++k) {
        // Truncated to a whole working pixel so the lines stay sharp.
        const double y = std::trunc((TOP + ph * k / 4.0) * F);
        painter.fillRect(QRectF(LEFT * F, y, pw * F, F), grid);
    }

    last_vertices_ = 0;
    if (points_.size() < 2) {
        const QFont* face = load_font(11 * F);
        const TextMeasure m = measure_text(face, empty_caption());
        if (face) painter.setFont(*face);
        painter.setPen(qcolor(p.muted));
        painter.drawText(QPointF((w * F - m.advance) / 2, (h * F - m.ink.height()) / 2 - m.ink.top()), empty_caption());
    } else {
        const double largest = *std::max_element(points_.begin(), points_.end());
        const double peak = largest > 0 ? largest : 1.0;
        // Leaves 12% of headroom above the peak, and the minimum of 10 keeps tiny values from
        // filling the height. A peak of 100 gives a scale of 112, while a peak of 2 gives 10.
        const double top = std::max(peak * 1.12, 10.0);
        const size_t n = points_.size();
        std::vector<QPointF> pts;
        pts.reserve(n);
        // Samples are always spread over the full width, so the curve tightens as they arrive and
        // starts to scroll once max_points_ is reached. The division is valid because this branch
        // has n of at least 2.
        for (size_t i = 0; i < n; ++i)
            pts.emplace_back((LEFT + pw * i / (n - 1)) * F, (TOP + ph * (1 - std::min(1.0, points_[i] / top))) * F);
        const std::vector<QPointF> curve = smooth(pts);
        last_vertices_ = static_cast<int>(curve.size());

        const Key key{w, h, p.is_dark, bg, color, canvas.dpr()};
        if (gradient_key_ != key) {
            WorkCanvas g(w, h, F, canvas.dpr(), qcolor(bg));
            QPainter gp;
            g.begin(gp);
            const auto top_c = hex_rgba(Palette::mix(color, bg, p.is_dark ? 0.86 : 0.88));
            const auto bot_c = hex_rgba(bg);
            const int y_top = TOP * F, y_bottom = static_cast<int>((TOP + ph) * F);
            // Rows run from a faint tint of the line colour down to the background, so the fill
            // fades out at the baseline. Below the baseline t stays at 1.
            for (int y = y_top; y < g.height(); ++y) {
                const double t = std::min(1.0, static_cast<double>(y - y_top) / std::max(1, y_bottom - y_top));
                gp.fillRect(QRectF(0, y, g.width(), 1), QColor(static_cast<int>(top_c[0] + (bot_c[0] - top_c[0]) * t),
                                                               static_cast<int>(top_c[1] + (bot_c[1] - top_c[1]) * t),
                                                               static_cast<int>(top_c[2] + (bot_c[2] - top_c[2]) * t)));
            }
            gp.end();
            gradient_ = g.image();
            gradient_key_ = key;
        }
        QPolygonF area(QList<QPointF>(curve.begin(), curve.end()));
        // Drops from the last sample to the baseline and runs back under the first, turning the
        // open curve into a closed area.
        area << QPointF(pts.back().x(), (TOP + ph) * F) << QPointF(pts.front().x(), (TOP + ph) * F);
        QPainterPath fill;
        fill.addPolygon(area);
        fill.closeSubpath();
        QBrush texture(gradient_);
        // Cancels the painter's device-pixel scale, since the cached image is already in device
        // pixels.
        texture.setTransform(QTransform::fromScale(1 / canvas.dpr(), 1 / canvas.dpr()));
        painter.fillPath(fill, texture);

        QPen pen(qcolor(color), std::max(2, static_cast<int>(2.4 * F)));
        pen.setJoinStyle(Qt::RoundJoin);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(QPolygonF(QList<QPointF>(curve.begin(), curve.end())));

        const double r = 3.4 * F;
        painter.setPen(Qt::NoPen);
        // A background disc hides the end of the line, then the ring goes on top. The ring's
        // radius is 4.8 working pixels and its pen 4 wide, so its outer edge meets the disc's at
        // 6.8.
        painter.setBrush(qcolor(bg));
        painter.drawEllipse(pts.back(), r, r);
        QPen ring(qcolor(color), 2 * F);
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(pts.back(), r - F, r - F);

        const QString label = peak_text(peak);
        const QFont* face = load_font(10 * F, true);
        const TextMeasure m = measure_text(face, label);
        if (face) painter.setFont(*face);
        painter.setPen(qcolor(p.muted));
        const double origin_y = (TOP - m.ink.height() / F - 2) * F;
        painter.drawText(QPointF((LEFT + pw) * F - m.ink.right(), origin_y + m.ascent), label);
    }
    painter.end();
    show_image(canvas.reduce());
}

void SpeedGraph::on_theme_switch() {
    apply_background();
    // The key holds only some colours, so the cache is dropped explicitly here. A resize needs no
    // such reset because the size is in the key.
    gradient_key_.reset();
    redraw();
}

void SpeedGraph::resizeEvent(QResizeEvent*) {
    request_redraw();
}

}  // namespace nimbrel::ui
