#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <optional>
#include <tuple>

#include "accessibility.h"
#include "image_widget.h"

class QTimer;

namespace nimbrel::ui {

// The test page's speed indicator: large digits with their unit, a phase caption at the right, and a straight
// bar from 0 to 1000 Mbit/s filled with an accent gradient. Redrawn many times a second during a measurement,
// so it draws at 2×, keeps its static parts and gradient cached, eases its value and throttles its frames.
class SpeedDisplay : public ImageWidget, public AccessibleControl {
    Q_OBJECT

  public:
    static constexpr double MAX_VALUE = 1000.0;
    static constexpr int FRAME_MS = 40;
    static constexpr int ANIM_MS = 16;

    SpeedDisplay(QWidget* parent, ThemeManager& tm, QSize size = {900, 200},
                 const QString& unit = QStringLiteral("Мбит/с"), const std::optional<Color>& bg = {});

    void start();
    // The last frame stays until the next redraw, which then shows `value`.
    void stop();
    void set_value(double v, bool instant = false);
    void animate_to(double target);
    void set_phase(const QString& text, const std::optional<Color>& color = {});
    void request_redraw();
    void redraw();

    double value() const { return value_; }
    double display() const { return display_; }
    double target() const { return target_; }
    bool running() const { return running_; }
    bool animating() const { return animating_; }
    Color background() const override;

    // What a frame shows for a number: the main text and its unit.
    static std::pair<QString, QString> texts_for(double shown, const QString& unit);
    static double fraction_of(double v);
    // Filled bar length in logical pixels for a bar of `bar_len`, or 0 when nothing is filled.
    static double fill_length(double fraction, double bar_len);
    // Logical size the frames are drawn at.
    QSize canvas_size() const;
    QString phase_color_now() const;

    QTimer* frame_timer() const { return frame_timer_; }
    QTimer* anim_timer() const { return anim_timer_; }
    QSize sizeHint() const override { return nominal_; }

    QAccessible::Role accessible_role() const override { return QAccessible::Indicator; }
    // The phase caption, else "Скорость"; the value is the measured speed with its unit.
    QString accessible_text() const override;
    QString accessible_value() const override;

  protected:
    void render() override { redraw(); }
    void on_theme_switch() override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    using Key = std::tuple<int, int, bool, Color, double>;
    Key key() const;
    void build_static(const Key& key, int w, int h);
    void build_gradient(const Key& key, int w, int h);
    void _anim_step();

    QSize nominal_;
    QString unit_;
    std::optional<Color> bg_arg_;
    double value_ = 0, display_ = 0, target_ = 0;
    QString phase_;
    std::optional<Color> phase_color_;
    bool running_ = false;
    bool animating_ = false;
    bool dirty_ = false;
    QTimer* frame_timer_;
    QTimer* anim_timer_;
    std::optional<Key> static_key_, gradient_key_;
    QImage static_layer_, gradient_;
};

}  // namespace nimbrel::ui
