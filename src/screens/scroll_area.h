// A page's scrollable area: the content column beside the thin palette scrollbar.
#pragma once

#include <QWidget>

#include "palette.h"

class QScrollArea;

namespace nimbrel::ui {
class AAScrollbar;
class ThemeManager;
}  // namespace nimbrel::ui

namespace nimbrel::screens {

class ScrollArea : public QWidget {
    Q_OBJECT

  public:
    // `gap` lies between the content and the scrollbar.
    ScrollArea(QWidget* parent, ui::ThemeManager& tm, const ui::Color& bg, int gap = 8);
    ~ScrollArea() override;

    // The content goes here; its width follows the visible width and its height sets the scroll range.
    QWidget* inner() const { return inner_; }
    QScrollArea* canvas() const { return canvas_; }
    ui::AAScrollbar* scrollbar() const { return scrollbar_; }

    // Share of the content above the visible top, in [0, 1].
    double fraction() const;
    void scroll_to(double fraction);
    // One unit is a tenth of the visible height; positive scrolls down.
    void scroll_units(int units);

  private:
    QScrollArea* canvas_;
    QWidget* inner_;
    ui::AAScrollbar* scrollbar_;
};

}  // namespace nimbrel::screens
