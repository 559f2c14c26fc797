/*
 * Stands in for a scroll area's own vertical bar, which is hidden but still holds the position.
 * Changes of value, range or viewport height reach report(), which turns them into two fractions
 * of the content, and _layout() turns those into the handle's geometry. Dragging runs the other
 * way: it sets the hidden bar's value, and that bar's signal brings the new position back. The
 * handle thus follows the area and is not moved by the mouse code directly.
 */
#include "aa_scrollbar.h"

#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "color.h"
#include "supersample.h"

namespace nimbrel::ui {

AAScrollbar::AAScrollbar(QWidget* parent, ThemeManager& tm, QAbstractScrollArea* canvas, int width,
                         const std::optional<Color>& bg)
    : QWidget(parent),
      tm_(tm),
      tm_alive_(tm.lifetime()),
      canvas_(canvas),
      bg_(bg ? *bg : resolve_bg(parent, tm)),
      handle_(new QWidget(this)) {
    setFixedWidth(width);
    setProperty("bg", QString::fromStdString(bg_));
    setAutoFillBackground(true);
    handle_->setAutoFillBackground(true);
    handle_->setCursor(Qt::PointingHandCursor);
    handle_->setGeometry(0, 0, width, 40);
    recolor();
    if (canvas_) {
        // The policy only hides the bar; its range, value and signals keep working, and everything
        // below relies on them.
        canvas_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QScrollBar* sb = canvas_->verticalScrollBar();
        connect(sb, &QScrollBar::valueChanged, this, [this] { report(); });
        connect(sb, &QScrollBar::rangeChanged, this, [this] { report(); });
        // A new viewport height changes the page step, which has no signal of its own; read it once the area
        // has handled the resize.
        canvas_->viewport()->installEventFilter(this);
        report();
    }
    subscription_ = tm_.subscribe([self = QPointer<AAScrollbar>(this)](const Palette&) {
        if (!self) return;
        self->recolor();
        self->_layout();
    });
}

AAScrollbar::~AAScrollbar() {
    // tm_ is a plain reference, so it may be used here only while the manager's lifetime token
    // still exists.
    if (!tm_alive_.expired()) tm_.unsubscribe(subscription_);
}

bool AAScrollbar::eventFilter(QObject* watched, QEvent* event) {
    if (canvas_ && watched == canvas_->viewport() && event->type() == QEvent::Resize)
        QMetaObject::invokeMethod(
            this, [this] { report(); }, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

void AAScrollbar::recolor() {
    QPalette bar = palette();
    bar.setColor(QPalette::Window, qcolor(bg_));
    setPalette(bar);
    QPalette h = handle_->palette();
    h.setColor(QPalette::Window, qcolor(tm_.palette().border));
    handle_->setPalette(h);
}

void AAScrollbar::report() {
    if (!canvas_) return;
    const QScrollBar* sb = canvas_->verticalScrollBar();
    // The content's length is the range plus one page. With range 0 to 300, page 100 and value
    // 150, the total is 400 and the fractions are 0.375 and 0.625.
    const double total = sb->maximum() - sb->minimum() + sb->pageStep();
    // With nothing to scroll, the full range 0 to 1 makes _layout() hide the handle.
    if (total <= 0 || sb->maximum() <= sb->minimum()) return set(0, 1);
    const double first = (sb->value() - sb->minimum()) / total;
    set(first, first + sb->pageStep() / total);
}

void AAScrollbar::set(double first, double last) {
    first_ = first;
    last_ = last;
    _layout();
}

void AAScrollbar::_layout() {
    const int bar = std::max(20, height());
    const double visible = last_ - first_;
    if (visible >= 0.999) {
        handle_->hide();
        return;
    }
    const int handle_h = std::max(28, static_cast<int>(bar * visible));
    const double span = std::max(0.001, 1 - visible);
    // Spreads the scrollable part over the free track, so the handle touches the bottom at the end
    // even when it is held at its minimum of 28. For a bar of 200 showing 0.375 to 0.625, the
    // handle is 50 high and top is 150 * 0.375 / 0.75 = 75.
    const int top = static_cast<int>((bar - handle_h) * first_ / span);
    handle_->setGeometry(0, top, width(), handle_h);
    handle_->show();
}

void AAScrollbar::move_to(double fraction) {
    if (!canvas_) return;
    QScrollBar* sb = canvas_->verticalScrollBar();
    const double total = sb->maximum() - sb->minimum() + sb->pageStep();
    // Reverses report(): 0.375 of a total of 400 gives value 150. QScrollBar limits the value to
    // its range.
    sb->setValue(sb->minimum() + static_cast<int>(std::lround(fraction * total)));
}

void AAScrollbar::_press(double screen_y) {
    // Keeps the pointer position and the fraction at the press. Later moves are measured from this
    // pair rather than from the previous event, so rounding does not build up.
    drag_start_ = std::make_pair(screen_y, first_);
    _drag(screen_y);
}

void AAScrollbar::_drag(double screen_y) {
    if (!drag_start_) drag_start_ = std::make_pair(screen_y, first_);
    const double bar = std::max(20, height());
    const double visible = std::max(0.05, last_ - first_);
    const double delta = (screen_y - drag_start_->first) / bar * visible;
    // The first visible fraction may not pass 1 - visible, where the end of the content is in
    // view.
    const double target = std::clamp(drag_start_->second + delta, 0.0, std::max(0.0, 1 - visible));
    move_to(target);
}

void AAScrollbar::_release() {
    drag_start_.reset();
}

void AAScrollbar::mousePressEvent(QMouseEvent* event) {
    // Screen coordinates, since drag_start_ must stay comparable across events. Presses on the
    // handle arrive here too, because a plain QWidget passes them to its parent.
    if (event->button() == Qt::LeftButton) _press(event->globalPosition().y());
}

void AAScrollbar::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) _drag(event->globalPosition().y());
}

void AAScrollbar::mouseReleaseEvent(QMouseEvent*) {
    _release();
}

void AAScrollbar::resizeEvent(QResizeEvent*) {
    _layout();
}

}  // namespace nimbrel::ui
