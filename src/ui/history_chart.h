// The history chart: download and upload over time as two lines on one Mbit/s scale, and ping as a third line
// in a short band of its own beneath them (milliseconds would flatten the speeds on a shared scale). Drawn
// supersampled like the live graph; the points are plain numbers, so the design system stays free of records.
#pragma once

#include <QSize>
#include <optional>
#include <vector>

#include "image_widget.h"

namespace nimbrel::ui {

struct ChartPoint {
    long long time = 0;  // unix seconds
    std::optional<double> download;
    std::optional<double> upload;
    std::optional<double> ping;
};

class HistoryChart : public ImageWidget {
    Q_OBJECT

  public:
    HistoryChart(QWidget* parent, ThemeManager& tm, QSize size = {620, 200}, const std::optional<Color>& bg = {});

    // Oldest first.
    void set_points(std::vector<ChartPoint> points);
    const std::vector<ChartPoint>& points() const { return points_; }
    Color background() const override;
    QSize sizeHint() const override { return nominal_; }

    static QString empty_caption() { return QStringLiteral("Нет замеров за этот период"); }

  protected:
    void render() override { redraw(); }
    void on_theme_switch() override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void redraw();

    QSize nominal_;
    std::optional<Color> bg_arg_;
    std::vector<ChartPoint> points_;
};

}  // namespace nimbrel::ui
