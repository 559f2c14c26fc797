/*
 * Draws a navigation entry as one image and sends clicks and keys to its command. The setters and
 * focus handlers change a piece of state and call render(), which redraws everything from the
 * active, hover and focus state and the current size. The mouse arrives through an event filter on
 * the two child widgets, the keyboard through the frame itself.
 */
#include "nav_item.h"

#include <QEnterEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "color.h"
#include "icons.h"
#include "labels.h"
#include "supersample.h"
#include "text_image.h"
#include "theme_manager.h"

namespace nimbrel::screens {

NavItem::NavItem(QWidget* parent, ui::ThemeManager& tm, const QString& label, const std::string& icon,
                 std::function<void()> command)
    : QFrame(parent),
      tm_(tm),
      background_(tm.palette().bg_raised),
      label_(label),
      icon_(icon),
      command_(std::move(command)),
      image_(new QLabel(this)),
      bar_(new QWidget(this)) {
    paint_panel(this, background_);
    setFixedHeight(42);
    setMinimumWidth(24);
    for (QWidget* w : {static_cast<QWidget*>(this), static_cast<QWidget*>(image_), bar_}) {
        w->setCursor(Qt::PointingHandCursor);
        // The image covers the whole frame, so presses land on the children; the filter brings
        // them back here.
        if (w != this) w->installEventFilter(this);
    }
    image_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    bar_->setAutoFillBackground(true);
    bar_->setGeometry(0, 9, 3, 22);
    // The entry takes focus from the Tab key but not from a click.
    setFocusPolicy(Qt::TabFocus);
    render();
    ui::refresh_accessible(this);
}

void NavItem::accessible_state(QAccessible::State& state) const {
    state.selectable = true;
    state.selected = active_;
}

bool NavItem::accessible_press() {
    if (!command_) return false;
    // A local copy keeps the callable alive while it runs, even if the command destroys this item.
    auto command = command_;
    command();
    return true;
}

void NavItem::keyPressEvent(QKeyEvent* event) {
    if (ui::activation_key(event)) {
        accessible_press();
        return;
    }
    const int key = event->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
        QList<QWidget*> items;
        // Only direct children of the same parent count, so the arrows move among sibling entries
        // and not into nested widgets.
        for (NavItem* item : parentWidget()->findChildren<NavItem*>(Qt::FindDirectChildrenOnly))
            items.push_back(item);
        ui::focus_step(items, this, key == Qt::Key_Down ? 1 : -1);
        return;
    }
    QFrame::keyPressEvent(event);
}

void NavItem::focusInEvent(QFocusEvent* event) {
    // The ring reports whether its visibility changed, which saves a redraw when it did not.
    if (ring_.focus_in(event->reason())) render();
}

void NavItem::focusOutEvent(QFocusEvent*) {
    if (ring_.focus_out()) render();
}

void NavItem::set_active(bool active) {
    if (active == active_) return;
    active_ = active;
    render();
    QAccessible::State changed;
    // In a state-change event a set flag means "this state changed", not its new value. It is
    // therefore true on deselection as well; the new value comes from accessible_state(), so
    // active_ must be updated first.
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void NavItem::set_hover(bool hover) {
    if (hover == hover_) return;
    hover_ = hover;
    render();
}

void NavItem::render() {
    const ui::Palette& p = tm_.palette();
    // The floor of 24 keeps the image valid while the widget has no real size yet; a painter
    // cannot work on an empty image.
    const int w = std::max(24, width()), h = std::max(24, height());
    // Active takes precedence over hover, here and in the two colours below.
    const ui::Color fill = active_  ? p.surface2
                           : hover_ ? ui::Palette::mix(p.surface2, background_, 0.55)
                                    : background_;
    const ui::Color fg = active_ ? p.text : hover_ ? p.text_dim : p.muted;
    const ui::Color icon_color = active_ ? p.accent : hover_ ? p.text_dim : p.muted;
    const double dpr = devicePixelRatioF();

    QImage img = ui::rounded_image(w, h, 9, fill, std::nullopt, 1, background_, dpr);
    QPainter painter(&img);
    int text_x = 15;
    const QImage icon = ui::draw_icon(icon_, 18, icon_color, std::nullopt, dpr);
    if (!icon.isNull()) {
        painter.drawImage(QRectF(15, (h - 18) / 2, 18, 18), icon);
        // The label starts 12 px after the icon: 15 + 18 + 12 = 45. Without an icon it moves left
        // to 15.
        text_x = 45;
    }
    const QImage text = ui::text_image({{label_, fg, active_}}, 12, fill, false, 0, dpr);
    // The image is measured in device pixels and the layout in logical ones: 240 px at a ratio of
    // 2 count as 120.
    const double tw = text.width() / text.devicePixelRatio(), th = text.height() / text.devicePixelRatio();
    // Cut off, not wrapped, 8 px before the right edge; at least one pixel stays.
    const double visible = std::max(1.0, std::min(tw, w - 8.0 - text_x));
    // The source rectangle is in device pixels again. In an entry 180 px wide with an icon, 180 -
    // 8 - 45 = 127 px of a longer label show, which at a ratio of 2 are the first 254 columns of
    // its image.
    painter.drawImage(QRectF(text_x, std::floor((h - th) / 2), visible, th), text,
                      QRectF(0, 0, visible * text.devicePixelRatio(), text.height()));
    ring_.paint(painter, QRect(0, 0, w, h), 9, p.accent, dpr);
    painter.end();
    image_->setGeometry(0, 0, w, h);
    image_->setPixmap(QPixmap::fromImage(img));

    QPalette bar_palette = bar_->palette();
    // An inactive bar is not hidden but painted in the fill colour, so it blends into the entry.
    bar_palette.setColor(QPalette::Window, ui::qcolor(active_ ? p.accent : fill));
    bar_->setPalette(bar_palette);
    bar_->raise();
    ++renders_;
}

void NavItem::resizeEvent(QResizeEvent*) {
    render();
}

void NavItem::enterEvent(QEnterEvent*) {
    set_hover(true);
}

void NavItem::leaveEvent(QEvent*) {
    set_hover(false);
}

bool NavItem::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // On press, not on release: switching pages feels immediate.
        if (command_) command_();
        // Left presses are consumed here; other events go on to the child they were meant for.
        return true;
    }
    return false;
}

}  // namespace nimbrel::screens
