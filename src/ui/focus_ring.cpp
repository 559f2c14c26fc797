/*
 * Decides when a focus outline shows, draws and caches it, and moves the focus through sets of
 * widgets. FocusRing turns the focus reason into a flag on focus-in, clears it on focus-out and
 * paints its cached image while the flag is set. The free functions collect a subtree's Tab stops,
 * link widgets into Tab order and step between list items.
 */
#include "focus_ring.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include "color.h"
#include "supersample.h"

namespace nimbrel::ui {

bool keyboard_focus_reason(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

bool activation_key(const QKeyEvent* event) {
    const int key = event->key();
    // Enter on the keypad arrives with KeypadModifier set, so that modifier is masked out before
    // the test for none.
    return (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && !event->isAutoRepeat() &&
           (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

QImage focus_ring_image(int width, int height, double radius, const Color& color, double dpr) {
    WorkCanvas canvas(width, height, SS, dpr, std::nullopt);
    QPainter p;
    canvas.begin(p);
    const double bw = 2.0 * SS;
    QPainterPath path;
    // A stroke is centred on its path, so the path is inset by half the pen to keep the whole ring
    // inside the image; the radius shrinks equally to keep the corners concentric.
    path.addRoundedRect(QRectF(bw / 2, bw / 2, canvas.width() - bw, canvas.height() - bw), radius * SS - bw / 2,
                        radius * SS - bw / 2);
    p.setPen(QPen(qcolor(color), bw));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.end();
    return canvas.reduce();
}

QList<QWidget*> tab_stops(QWidget* root) {
    QList<QWidget*> stops;
    // The focus chain is a circle through the whole window, so the walk ends on returning to
    // `root` and passes over widgets outside it.
    for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
        if (!root->isAncestorOf(w)) continue;
        if (!w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) || w->focusProxy()) continue;
        // Hidden on purpose, by itself or a parent below `root`; widgets not shown yet still count.
        bool hidden = false;
        for (QWidget* up = w; up && up != root && !hidden; up = up->parentWidget())
            hidden = up->isHidden() && up->testAttribute(Qt::WA_WState_ExplicitShowHide);
        if (!hidden) stops.push_back(w);
    }
    return stops;
}

void chain_tab_order(const QList<QWidget*>& widgets) {
    // Pairs are linked front to back, because each call places the second widget after the first.
    for (qsizetype i = 1; i < widgets.size(); ++i)
        if (widgets[i - 1] && widgets[i]) QWidget::setTabOrder(widgets[i - 1], widgets[i]);
}

bool focus_step(const QList<QWidget*>& items, const QWidget* from, int step) {
    const qsizetype at = items.indexOf(const_cast<QWidget*>(from));
    if (at < 0 || step == 0) return false;
    // Skipped items advance by the whole step: from 0 with step 2, a disabled item 2 leads to 4.
    for (qsizetype i = at + step; i >= 0 && i < items.size(); i += step) {
        QWidget* item = items[i];
        if (!item->isVisible() || !item->isEnabled() || item->focusPolicy() == Qt::NoFocus) continue;
        // A Tab reason counts as keyboard focus, so a FocusRing on the new item shows.
        item->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    return false;
}

bool FocusRing::focus_in(Qt::FocusReason reason) {
    // Activation hands the focus back where it was; the ring stays as it was then.
    if (reason == Qt::ActiveWindowFocusReason) return false;
    const bool shown = keyboard_focus_reason(reason);
    const bool changed = shown != shown_;
    shown_ = shown;
    return changed;
}

bool FocusRing::focus_out() {
    const bool changed = shown_;
    shown_ = false;
    return changed;
}

void FocusRing::paint(QPainter& painter, const QRect& rect, double radius, const Color& accent, double dpr) {
    if (!shown_ || rect.isEmpty()) return;
    // The cache key includes the accent, so a theme change redraws the ring at the next paint.
    if (image_.isNull() || size_ != rect.size() || radius_ != radius || dpr_ != dpr || color_ != accent) {
        image_ = focus_ring_image(rect.width(), rect.height(), radius, accent, dpr);
        size_ = rect.size();
        radius_ = radius;
        dpr_ = dpr;
        color_ = accent;
    }
    painter.drawImage(rect.topLeft(), image_);
}

}  // namespace nimbrel::ui
