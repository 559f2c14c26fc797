/*
 * Turns a list of timed measurements into one supersampled picture. New points, a resize and a
 * theme switch each lead to redraw, which rebuilds everything from points_ and hands the result to
 * show_image. Layout is kept in logical pixels and multiplied by F at the drawing calls, while
 * text measurements are already F times finer and are divided by F when they enter the layout. The
 * speed band and the ping band share one time axis, but each gets its own rounded scale.
 */
#include "history_chart.h"

#include <QDateTime>
#include <QPainter>
#include <QPolygonF>
#include <algorithm>
#include <cmath>

#include "color.h"
#include "supersample.h"
#include "typography.h"

namespace nimbrel::ui {

namespace {

// Redrawn only when the data or the size changes, so the finer factor of the still controls.
constexpr int F = SS;
constexpr int LEFT = 46, RIGHT = 12, TOP = 24, BOTTOM = 22, GAP = 16;
// The ping band's share of the plot height.
constexpr double PING_SHARE = 0.28;
// Dots on the vertices while they stay apart; beyond this the line alone reads better.
constexpr size_t DOTS_UP_TO = 80;

// A round top for the scale: 1, 2 or 5 times a power of ten, at least `v`.
double nice_top(double v) {
    if (v <= 0) return 1;
    // For 340 the step is 100; 100 and 200 are too small, so the top is 500.
    const double step = std::pow(10.0, std::floor(std::log10(v)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * step >= v) return m * step;
    return 10 * step;
}

QString scale_text(double v) {
    return v >= 1000 ? QString::asprintf("%.1fG", v / 1000) : QString::number(static_cast<long long>(std::llround(v)));
}

}  // namespace

HistoryChart::HistoryChart(QWidget* parent, ThemeManager& tm, QSize size, const std::optional<Color>& bg)
    : ImageWidget(parent, tm, bg), nominal_(size), bg_arg_(bg) {
    // Done here and not in the base constructor, where this class's overrides cannot be reached
    // yet.
    apply_background();
    redraw();
}

// A colour given at construction stays through theme switches; without one the surface colour is
// read from the current palette on each call.
Color HistoryChart::background() const {
    return bg_arg_ ? *bg_arg_ : pal().surface;
}

// The order matters: redraw takes the first and last points as the ends of the time axis, and x
// positions are not clamped to the plot.
void HistoryChart::set_points(std::vector<ChartPoint> points) {
    points_ = std::move(points);
    redraw();
}

void HistoryChart::redraw() {
    int w = nominal_.width(), h = nominal_.height();
    // Both sides must pass, else both nominal ones are used: 600 × 70 is drawn as 620 × 200 by
    // default. This also keeps the plot's width and height positive after the margins.
    if (current_width() > 120 && current_height() > 80) w = current_width(), h = current_height();
    const Palette& p = pal();
    const Color bg = background();
    WorkCanvas canvas(w, h, F, dpr(), qcolor(bg));
    QPainter painter;
    canvas.begin(painter);
    painter.setRenderHint(QPainter::Antialiasing);

    const double pw = w - LEFT - RIGHT;
    // At 620 × 200 this is 138: speed takes 99.36 from y = 24, ping 38.64 from y = 139.36, ending
    // at 178, just above the bottom margin.
    const double plot_h = h - TOP - BOTTOM - GAP;
    const double speed_h = plot_h * (1 - PING_SHARE), ping_h = plot_h * PING_SHARE;
    const double speed_top = TOP, ping_top = TOP + speed_h + GAP;

    const QFont* small = load_font(9 * F);
    const QFont* legend_face = load_font(9 * F, true);
    // Text ends at x_right and is centred on y_mid by its ink, not its baseline. To start text at
    // a given x, callers add its advance / F.
    const auto text_at = [&](const QFont* face, const QString& text, double x_right, double y_mid, const Color& c) {
        const TextMeasure m = measure_text(face, text);
        if (face) painter.setFont(*face);
        painter.setPen(qcolor(c));
        painter.drawText(QPointF(x_right * F - m.advance, y_mid * F - m.ink.center().y()), text);
    };

    const QColor grid = qcolor(Palette::mix(p.border_soft, bg, 0.35));
    for (int k = 0; k <= 2; ++k)
        painter.fillRect(QRectF(LEFT * F, std::trunc((speed_top + speed_h * k / 2.0) * F), pw * F, F), grid);
    painter.fillRect(QRectF(LEFT * F, std::trunc((ping_top + ping_h) * F), pw * F, F), grid);

    // The legend names the colours; the scales' units sit with their numbers.
    double lx = LEFT;
    for (const auto& [label, color] :
         {std::pair{QStringLiteral("Загрузка, Мбит/с"), p.accent},
          std::pair{QStringLiteral("Отдача, Мбит/с"), p.purple}, std::pair{QStringLiteral("Ping, мс"), p.success}}) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(qcolor(color));
        painter.drawEllipse(QPointF((lx + 4) * F, (TOP / 2.0) * F), 3.5 * F, 3.5 * F);
        const TextMeasure m = measure_text(legend_face, label);
        text_at(legend_face, label, lx + 12 + m.advance / F, TOP / 2.0, p.muted);
        lx += 12 + m.advance / F + 18;
    }

    // Must return before the code below, which reads front() and back().
    if (points_.empty()) {
        const QFont* face = load_font(11 * F);
        const TextMeasure m = measure_text(face, empty_caption());
        if (face) painter.setFont(*face);
        painter.setPen(qcolor(p.muted));
        painter.drawText(QPointF((w * F - m.advance) / 2, (TOP + plot_h / 2) * F - m.ink.center().y()),
                         empty_caption());
        painter.end();
        show_image(canvas.reduce());
        return;
    }

    double speed_max = 0, ping_max = 0;
    for (const ChartPoint& pt : points_) {
        speed_max = std::max({speed_max, pt.download.value_or(0), pt.upload.value_or(0)});
        ping_max = std::max(ping_max, pt.ping.value_or(0));
    }
    // The floor of 1 keeps the divisor in series above zero when each run failed or measured 0.
    const double speed_scale = nice_top(std::max(speed_max, 1.0));
    const double ping_scale = nice_top(std::max(ping_max, 1.0));
    text_at(small, scale_text(speed_scale), LEFT - 8, speed_top, p.muted);
    text_at(small, QStringLiteral("0"), LEFT - 8, speed_top + speed_h, p.muted);
    text_at(small, scale_text(ping_scale), LEFT - 8, ping_top, p.muted);
    text_at(small, QStringLiteral("0"), LEFT - 8, ping_top + ping_h, p.muted);

    const long long t0 = points_.front().time, t1 = points_.back().time;
    // The span's two ends under the plot, in local time: enough to read the period without a crowded axis.
    const auto when = [](long long t) {
        return QDateTime::fromSecsSinceEpoch(t).toLocalTime().toString(QStringLiteral("dd.MM HH:mm"));
    };
    const double axis_y = h - BOTTOM / 2.0;
    const TextMeasure first = measure_text(small, when(t0));
    text_at(small, when(t0), LEFT + first.advance / F, axis_y, p.muted);
    if (t1 > t0) text_at(small, when(t1), LEFT + pw, axis_y, p.muted);
    const auto x_of = [&](long long t) {
        // A single moment has no span to divide by, so its points sit in the middle.
        if (t1 <= t0) return (LEFT + pw / 2) * F;
        return (LEFT + pw * static_cast<double>(t - t0) / static_cast<double>(t1 - t0)) * F;
    };
    const auto series = [&](std::optional<double> ChartPoint::*field, const Color& color, double top, double height,
                            double scale) {
        QPolygonF line;
        for (const ChartPoint& pt : points_) {
            const std::optional<double>& v = pt.*field;
            // A failed run has no figure: the line goes from the run before it to the one after.
            if (!v) continue;
            // y grows downwards, hence the 1 - share: 250 on a scale of 500 lands halfway down the
            // band.
            line << QPointF(x_of(pt.time), (top + height * (1 - std::clamp(*v / scale, 0.0, 1.0))) * F);
        }
        QPen pen(qcolor(color), 2 * F);
        pen.setJoinStyle(Qt::RoundJoin);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(line);
        // Counts this line's own vertices, so failed runs do not use up the limit. A lone point
        // has no segment to draw and shows only as its dot.
        if (line.size() > static_cast<qsizetype>(DOTS_UP_TO)) return;
        painter.setPen(Qt::NoPen);
        painter.setBrush(qcolor(color));
        for (const QPointF& at : line)
            painter.drawEllipse(at, 2.8 * F, 2.8 * F);
    };
    // Download comes after upload, so it lies on top where the two cross.
    series(&ChartPoint::upload, p.purple, speed_top, speed_h, speed_scale);
    series(&ChartPoint::download, p.accent, speed_top, speed_h, speed_scale);
    series(&ChartPoint::ping, p.success, ping_top, ping_h, ping_scale);
    // Painting has to end before the canvas is reduced to the final image.
    painter.end();
    show_image(canvas.reduce());
}

void HistoryChart::on_theme_switch() {
    apply_background();
    redraw();
}

void HistoryChart::resizeEvent(QResizeEvent*) {
    redraw();
}

}  // namespace nimbrel::ui
