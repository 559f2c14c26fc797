/*
 * Draws an on/off switch as an image, with an optional caption label beside it. Mouse, keyboard
 * and assistive technology all end in toggle(), which flips the value, redraws, announces the
 * change and then runs the command. set() changes the value from code without running the command.
 */
#include "aa_switch.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include "color.h"
#include "supersample.h"
#include "typography.h"

namespace nimbrel::ui {

AASwitch::AASwitch(QWidget* parent, ThemeManager& tm, SwitchOptions options)
    : ImageWidget(parent, tm, options.bg), o_(std::move(options)), value_(o_.initial) {
    center_image_ = false;
    set_hand_cursor();
    int width = W;
    if (!o_.text.isEmpty()) {
        caption_ = new QLabel(o_.text, this);
        caption_->setFont(f(std::max(10, o_.font_size)));
        caption_->setCursor(Qt::PointingHandCursor);
        // Styled before it is measured, because the size hint decides the caption's place and the
        // width of the whole widget.
        style_caption();
        const QSize hint = caption_->sizeHint();
        caption_->setGeometry(W + 10, (H - hint.height()) / 2, hint.width(), hint.height());
        width = W + 10 + hint.width();
    }
    setFixedSize(width, std::max(H, caption_ ? caption_->sizeHint().height() : H));
    set_keyboard_focusable(true);
    render();
    refresh_accessible(this);
}

void AASwitch::accessible_state(QAccessible::State& state) const {
    state.checkable = true;
    state.checked = value_;
}

bool AASwitch::accessible_press() {
    toggle();
    return true;
}

void AASwitch::keyPressEvent(QKeyEvent* event) {
    if (activation_key(event)) {
        toggle();
        return;
    }
    ImageWidget::keyPressEvent(event);
}

void AASwitch::announce_state() {
    QAccessible::State changed;
    // Marks which state changed, not its new value, so it is true when switching off as well. The
    // value itself comes from accessible_state(), so value_ must be updated before this is called.
    changed.checked = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void AASwitch::style_caption() {
    if (!caption_) return;
    caption_->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: transparent; }").arg(QString::fromStdString(pal().text)));
}

void AASwitch::render() {
    const Palette& p = pal();
    WorkCanvas canvas(W, H, SS, dpr(), qcolor(background()));
    QPainter painter;
    canvas.begin(painter);
    fill_rounded(painter, QRectF(0, 0, W * SS, H * SS), H * SS / 2.0, qcolor(value_ ? p.accent : p.surface3));
    const QColor knob = value_ || !p.is_dark ? QColor(Qt::white) : qcolor(p.text_dim);
    // Before scaling by SS the knob has radius 10 and is centred at 33 when on and 13 when off, so
    // it spans 23 to 43 or 3 to 23.
    const double cx = (value_ ? 33 : 13) * SS, cy = H * SS / 2.0, r = 10 * SS;
    painter.setPen(Qt::NoPen);
    painter.setBrush(knob);
    painter.drawEllipse(QPointF(cx, cy), r, r);
    // The painter must finish before reduce() reads the canvas.
    painter.end();
    show_image(canvas.reduce());
}

void AASwitch::on_theme_switch() {
    apply_background();
    style_caption();
    render();
}

void AASwitch::toggle() {
    value_ = !value_;
    render();
    announce_state();
    if (o_.command) {
        // The command runs last, when the value and the picture are already new, and from a copy
        // that does not depend on o_.
        auto command = o_.command;
        command();
    }
}

void AASwitch::set(bool value) {
    const bool changed = value != value_;
    value_ = value;
    render();
    // Setting the same value again redraws but is not announced.
    if (changed) announce_state();
}

void AASwitch::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) toggle();
}

}  // namespace nimbrel::ui
