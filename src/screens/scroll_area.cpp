/*
 * Puts a QScrollArea and a separate scrollbar widget side by side, with the content in an inner
 * panel. The scroll position lives in the canvas's own vertical QScrollBar, and the scrolling
 * methods read or set it there in pixels.
 */
#include "scroll_area.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "aa_scrollbar.h"
#include "labels.h"

namespace nimbrel::screens {

ScrollArea::ScrollArea(QWidget* parent, ui::ThemeManager& tm, const ui::Color& bg, int gap) : QWidget(parent) {
    paint_panel(this, bg);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(gap);

    canvas_ = new QScrollArea(this);
    canvas_->setFrameShape(QFrame::NoFrame);
    // Lets the inner panel follow the viewport's width, which fits with having no horizontal
    // scrollbar.
    canvas_->setWidgetResizable(true);
    canvas_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes to the controls inside, and the area scrolls to the one that takes the focus.
    canvas_->setFocusPolicy(Qt::NoFocus);
    paint_panel(canvas_->viewport(), bg);
    paint_panel(canvas_, bg);

    // Created without a parent because setWidget takes ownership of it.
    inner_ = make_panel(nullptr, bg);
    canvas_->setWidget(inner_);
    row->addWidget(canvas_, 1);

    scrollbar_ = new ui::AAScrollbar(this, tm, canvas_, 6, bg);
    row->addWidget(scrollbar_);
}

ScrollArea::~ScrollArea() {
    // The scrollbar watches the canvas; it goes first so it never sees the canvas half destroyed.
    delete scrollbar_;
}

// The range leaves out the visible page, so pageStep is added to get the full content height. With
// 1000 pixels of content and 200 visible, the maximum is 800, and the bottom reads 0.8, not 1.
double ScrollArea::fraction() const {
    const QScrollBar* sb = canvas_->verticalScrollBar();
    const double total = sb->maximum() - sb->minimum() + sb->pageStep();
    if (total <= 0) return 0;
    return std::clamp((sb->value() - sb->minimum()) / total, 0.0, 1.0);
}

// Inverse of fraction(). In the same example 1.0 asks for 1000, which setValue limits to 800.
void ScrollArea::scroll_to(double fraction) {
    QScrollBar* sb = canvas_->verticalScrollBar();
    const double total = sb->maximum() - sb->minimum() + sb->pageStep();
    sb->setValue(sb->minimum() + static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * total)));
}

void ScrollArea::scroll_units(int units) {
    QScrollBar* sb = canvas_->verticalScrollBar();
    // At least one pixel, so a very low viewport still scrolls.
    const int unit = std::max(1, canvas_->viewport()->height() / 10);
    sb->setValue(sb->value() + units * unit);
}

}  // namespace nimbrel::screens
