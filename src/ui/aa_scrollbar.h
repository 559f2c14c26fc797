#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "theme_manager.h"

class QAbstractScrollArea;

namespace nimbrel::ui {

// A narrow vertical handle for a scroll area, in palette colours (a native scrollbar would leave a bright strip
// in the dark theme). It follows the area's visible range as two fractions and moves the area by fraction.
class AAScrollbar : public QWidget {
    Q_OBJECT

  public:
    AAScrollbar(QWidget* parent, ThemeManager& tm, QAbstractScrollArea* canvas, int width = 6,
                const std::optional<Color>& bg = {});
    ~AAScrollbar() override;

    // The scroll reporter: the canvas's visible range changed.
    void set(double first, double last);
    double first() const { return first_; }
    double last() const { return last_; }
    QWidget* handle() const { return handle_; }

    void _press(double screen_y);
    void _drag(double screen_y);
    void _release();
    void _layout();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void report();
    void move_to(double fraction);
    void recolor();

    ThemeManager& tm_;
    std::weak_ptr<const void> tm_alive_;
    ThemeManager::SubscriptionId subscription_ = 0;
    QPointer<QAbstractScrollArea> canvas_;
    Color bg_;
    double first_ = 0, last_ = 1;
    std::optional<std::pair<double, double>> drag_start_;
    QWidget* handle_;
};

}  // namespace nimbrel::ui
