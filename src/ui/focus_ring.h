#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <Qt>

#include "palette.h"

class QKeyEvent;
class QPainter;
class QWidget;

namespace nimbrel::ui {

// Focus that came from Tab, Shift+Tab, a shortcut or a key that moves within a list; mouse focus and a window
// regaining activation say nothing about how the user is working.
bool keyboard_focus_reason(Qt::FocusReason reason);

// Space, Return or Enter without modifiers, not repeated: what presses a button or flips a switch.
bool activation_key(const QKeyEvent* event);

// A 2-px inward outline of a rounded rectangle, transparent inside, drawn supersampled like the controls.
QImage focus_ring_image(int width, int height, double radius, const Color& color, double dpr);

// The accent ring of one control: remembers whether its focus came from the keyboard and keeps its image.
class FocusRing {
  public:
    // From focusInEvent / focusOutEvent; true when the ring's visibility changed.
    bool focus_in(Qt::FocusReason reason);
    bool focus_out();
    bool shown() const { return shown_; }
    void paint(QPainter& painter, const QRect& rect, double radius, const Color& accent, double dpr);

  private:
    bool shown_ = false;
    QImage image_;
    QSize size_;
    double radius_ = 0, dpr_ = 0;
    Color color_;
};

// The descendants of `root` that Tab stops at (enabled, taking Tab focus, not hidden below `root`), in Tab order.
QList<QWidget*> tab_stops(QWidget* root);
// Makes Tab visit `widgets` in this order; for parts built after the widgets that follow them on screen.
void chain_tab_order(const QList<QWidget*>& widgets);

// Arrow-key movement in a list: focuses the visible item `step` places from `from` (no wrapping); false when
// there is none that way.
bool focus_step(const QList<QWidget*>& items, const QWidget* from, int step);

}  // namespace nimbrel::ui
