#pragma once

#include <QImage>
#include <QPointF>
#include <QSize>
#include <QString>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "image_widget.h"

class QTimer;

namespace nimbrel::ui {

// The live graph of one transfer phase: a smoothed curve through the samples over a fading fill, a ring on the
// newest sample and the phase's peak in the top-right corner. Draws at 2× with a cached gradient and at most
// one frame per 50 ms.
class SpeedGraph : public ImageWidget {
    Q_OBJECT

  public:
    static constexpr int FRAME_MS = 50;

    SpeedGraph(QWidget* parent, ThemeManager& tm, QSize size = {620, 120}, int max_points = 170,
               const std::optional<Color>& bg = {});

    void add(double v);
    void clear();
    void set_color(const std::string& key);
    void request_redraw();
    void redraw();

    const std::deque<double>& points() const { return points_; }
    Color background() const override;
    Color graph_color() const;
    // Vertices of the last drawn curve (0 while the caption is shown).
    int last_vertex_count() const { return last_vertices_; }
    // The peak label drawn for these samples, or empty with fewer than two.
    QString peak_label() const;

    // Uniform Catmull–Rom through the points, 8 vertices per segment plus the last point.
    static std::vector<QPointF> smooth(const std::vector<QPointF>& pts);
    static QString peak_text(double peak);
    static QString empty_caption() { return QStringLiteral("График появится во время замера"); }

    QTimer* frame_timer() const { return frame_timer_; }
    QSize sizeHint() const override { return nominal_; }

  protected:
    void render() override { redraw(); }
    void on_theme_switch() override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    using Key = std::tuple<int, int, bool, Color, Color, double>;

    QSize nominal_;
    int max_points_;
    std::optional<Color> bg_arg_;
    std::deque<double> points_;
    std::string color_key_ = "accent";
    bool dirty_ = false;
    QTimer* frame_timer_;
    std::optional<Key> gradient_key_;
    QImage gradient_;
    int last_vertices_ = 0;
};

}  // namespace nimbrel::ui
