/*
 * Draws a push button as a single image and turns mouse, keyboard and accessibility input into one
 * command. The options in o_ hold caption, state and kind, while hover_ and pressed_ follow the
 * pointer; _colors combines them and render paints the result. Changes that can affect the natural
 * width apply the size policy before rendering, since both rely on _preferred_width. A disabled
 * button still draws itself but runs no command.
 */
#include "aa_button.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "color.h"
#include "lanczos_reducer.h"
#include "supersample.h"
#include "typography.h"

namespace nimbrel::ui {

// Each name here must be a token of the palette, because _colors dereferences the lookups without
// a check. Only fill and border may be nullptr.
const std::map<std::string, AAButton::Kind, std::less<>>& AAButton::KINDS() {
    static const std::map<std::string, Kind, std::less<>> kinds = {
        {"primary", {"accent", "accent2", "on_accent", nullptr}},
        {"soft", {"surface2", "surface3", "text", nullptr}},
        {"ghost", {nullptr, "surface2", "text_dim", "border"}},
        {"danger", {nullptr, "surface2", "danger", "danger"}},
        {"success", {"success", "success", "on_accent", nullptr}},
        {"flat", {nullptr, "surface2", "muted", nullptr}},
        {"plain", {nullptr, "surface2", "text", nullptr}},
    };
    return kinds;
}

namespace {

// Replaces an unknown kind with "primary", so that KINDS().at() in _colors does not throw.
std::string known_kind(const std::string& kind) {
    return AAButton::KINDS().count(kind) ? kind : std::string("primary");
}

}  // namespace

// The kind has to be made valid before render, which looks it up. Size and focus state are also
// settled before the first image is drawn.
AAButton::AAButton(QWidget* parent, ThemeManager& tm, ButtonOptions options)
    : ImageWidget(parent, tm, options.bg), o_(std::move(options)) {
    o_.kind = known_kind(o_.kind);
    set_hand_cursor();
    apply_size_policy();
    apply_state();
    render();
    refresh_accessible(this);
}

void AAButton::apply_state() {
    // A disabled button is passed over by Tab, as the toolkit's own buttons are.
    set_keyboard_focusable(!disabled());
}

void AAButton::accessible_state(QAccessible::State& state) const {
    if (disabled()) {
        state.disabled = true;
        state.focusable = false;
    }
}

// Runs a copy of the command and touches no member afterwards, because the command may replace
// itself or destroy the button. Returns false when nothing was run.
bool AAButton::accessible_press() {
    if (disabled() || !o_.command) return false;
    auto command = o_.command;
    command();
    return true;
}

// An activation key is consumed even when the button is disabled or has no command; other keys go
// on to the base class.
void AAButton::keyPressEvent(QKeyEvent* event) {
    if (activation_key(event)) {
        accessible_press();
        return;
    }
    ImageWidget::keyPressEvent(event);
}

// Converts the image's pixels to logical size and centres that in the widget: a 300 px wide image
// at ratio 2 is 150 wide, so in a 200 px widget the rectangle starts at x = 25.
QRect AAButton::focus_rect() const {
    // The body is as wide as the image, which a fixed width may leave narrower than the widget.
    const QSizeF logical = image().isNull() ? QSizeF(size()) : QSizeF(image().size()) / image().devicePixelRatio();
    const int w = static_cast<int>(logical.width()), h = static_cast<int>(logical.height());
    return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

// Later steps override earlier ones: base fill, hover, pressed tint, then disabled. The disabled
// colours come last, so they also replace a custom text_color.
AAButton::Colors AAButton::_colors() const {
    const Palette& p = pal();
    const Kind& k = KINDS().at(o_.kind);
    const Color bg = background();
    Colors c;
    c.fill = k.fill ? *p.token(k.fill) : bg;
    // A kind without a fill gets its hover colour blended with the background instead of at full
    // strength.
    if (hover_ && !disabled())
        c.fill = k.fill ? *p.token(k.hover) : Palette::mix(*p.token(k.hover), bg, p.is_dark ? 0.55 : 0.5);
    if (pressed_ && !disabled()) c.fill = Palette::mix(c.fill, p.text, 0.1);
    if (k.border) c.border = *p.token(k.border);
    c.text = o_.text_color ? *o_.text_color : *p.token(k.text);
    if (disabled()) {
        c.fill = Palette::mix(bg, p.muted, 0.18);
        c.text = p.muted;
        if (k.border) c.border = Palette::mix(bg, p.border, 0.5);
    }
    return c;
}

// An explicit width wins outright. Otherwise, with pad 16, an 80 px text needs 80 + 32 = 112, and
// a 17 px icon beside it adds 17 + 8 for 137. An icon alone of that size gives max(28, 29) = 29.
int AAButton::_preferred_width() const {
    if (o_.width) return *o_.width;
    int tw = 0;
    if (!o_.text.isEmpty())
        tw = static_cast<int>(measure_text(load_font(o_.font_size * SS, o_.bold), o_.text).advance / SS);
    if (!o_.icon) return std::max(40, tw + 2 * o_.pad);
    if (o_.text.isEmpty()) return std::max(28, o_.icon_size + 12);
    return std::max(64, tw + 2 * o_.pad + o_.icon_size + 8);
}

// With an explicit width the widget is fixed in both directions. Without one the natural width is
// only a minimum and a layout may stretch the button, while the height stays fixed.
void AAButton::apply_size_policy() {
    if (o_.width) {
        setFixedSize(*o_.width, o_.height);
        return;
    }
    setMinimumSize(_preferred_width(), o_.height);
    setMaximumSize(QWIDGETSIZE_MAX, o_.height);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    updateGeometry();
}

void AAButton::render() {
    // The natural width is the lower bound, so the caption still fits if the widget is currently
    // narrower than its text needs.
    const int width = o_.width ? *o_.width : std::max(current_width(), _preferred_width());
    const int height = o_.height;
    const Colors c = _colors();
    WorkCanvas canvas(width, height, SS, dpr(), qcolor(background()));
    QPainter p;
    canvas.begin(p);
    const double W = canvas.width(), H = canvas.height();

    // From here on lengths are in canvas pixels, so logical sizes such as border, radius, icon and
    // padding are multiplied by SS.
    const double bw = c.border ? SS : 0;
    const QColor border = c.border ? qcolor(*c.border) : QColor();
    fill_rounded(p, QRectF(0, 0, W, H), o_.radius * SS, qcolor(c.fill), c.border ? &border : nullptr, bw);

    const QFont* face = load_font(o_.font_size * SS, o_.bold);
    const TextMeasure tm = measure_text(face, o_.text);
    const double tw = tm.advance;
    const bool has_icon = o_.icon && !o_.icon->isNull();
    const double ip = o_.icon_size * SS;
    const double gap = has_icon && !o_.text.isEmpty() ? 24 : 0;
    const double content = has_icon ? tw + gap + ip : tw;
    double x = o_.anchor == "w" ? o_.pad * SS : (W - content) / 2;
    double text_x = x;

    if (has_icon) {
        const int px = std::max(1, static_cast<int>(std::lround(ip * canvas.dpr())));
        QImage icon = LanczosReducer::resize(*o_.icon, px, px);
        const double iy = std::trunc((H - ip) / 2);
        double ix;
        // With anchor "w" a right-hand icon sits at the right margin, apart from the text; when
        // centred it follows the text after the gap. A left-hand icon takes the starting x and
        // pushes the text along.
        if (o_.icon_right) {
            ix = o_.anchor == "w" ? W - ip - o_.pad * SS : x + tw + gap;
        } else {
            ix = x;
            if (!o_.text.isEmpty()) text_x = x + ip + gap;
        }
        p.drawImage(QRectF(ix, iy, ip, ip), icon);
    }
    if (!o_.text.isEmpty()) {
        if (face) p.setFont(*face);
        p.setPen(qcolor(c.text));
        // Centres the visible ink, not the font's line box. With H = 120, ink height 40 and ink
        // top -30 the baseline is 40 + 30 = 70, so the ink spans 40 to 80.
        const double baseline = (H - tm.ink.height()) / 2 - tm.ink.top();
        p.drawText(QPointF(text_x, baseline), o_.text);
    }
    p.end();
    show_image(canvas.reduce());
}

// Absent fields keep their value, so a width once set cannot be turned back into the natural one
// here. The size policy runs before render because a new caption or width changes the size to
// draw.
void AAButton::configure(const ButtonConfig& config) {
    bool rerender = false;
    if (config.text) o_.text = *config.text, rerender = true;
    if (config.state) {
        o_.state = *config.state;
        rerender = true;
        apply_state();
    }
    if (config.width) o_.width = *config.width, rerender = true;
    if (config.kind) o_.kind = known_kind(*config.kind), rerender = true;
    if (config.command) o_.command = *config.command;
    if (!rerender) return;
    apply_size_policy();
    render();
}

QVariant AAButton::cget(const QString& key) const {
    if (key == QLatin1String("text")) return o_.text;
    if (key == QLatin1String("state")) return QString::fromStdString(o_.state);
    if (key == QLatin1String("kind")) return QString::fromStdString(o_.kind);
    if (key == QLatin1String("width")) return o_.width.value_or(0);
    return property(key.toUtf8().constData());
}

void AAButton::set_text(const QString& text) {
    o_.text = text;
    apply_size_policy();
    render();
}

void AAButton::set_icon(std::optional<QImage> icon) {
    o_.icon = std::move(icon);
    apply_size_policy();
    render();
}

// The state plays no part in the width, so the size policy is left alone; only focusability and
// the image change.
void AAButton::set_state(const std::string& state) {
    o_.state = state;
    apply_state();
    render();
}

void AAButton::invoke() {
    if (o_.command && !disabled()) o_.command();
}

void AAButton::enterEvent(QEnterEvent*) {
    hover_ = true;
    render();
}

// Dropping pressed_ as well means that a press dragged out of the button and back in no longer
// fires on release.
void AAButton::pointer_left() {
    hover_ = false;
    pressed_ = false;
    render();
}

void AAButton::leaveEvent(QEvent*) {
    pointer_left();
}

void AAButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || disabled()) return;
    pressed_ = true;
    render();
}

void AAButton::mouseMoveEvent(QMouseEvent* event) {
    // While the button holds the pointer grab, leaving its rectangle counts as leaving it.
    const bool inside = rect().contains(event->position().toPoint());
    if (!inside && hover_)
        pointer_left();
    else if (inside && !hover_) {
        hover_ = true;
        render();
    }
}

void AAButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || disabled()) return;
    // A click counts only if the press began here, was not cancelled by leaving, and ends inside
    // the rectangle.
    const bool was_pressed = pressed_ && rect().contains(event->position().toPoint());
    pressed_ = false;
    render();
    if (was_pressed && o_.command) {
        auto command = o_.command;  // the command may reconfigure or destroy this button
        command();
    }
}

// The comparison is with the last width recorded here, so small steps add up: after 200, a resize
// to 201 is skipped and 202 renders. With an explicit width, only the first resize or a changed
// width gets through.
void AAButton::resizeEvent(QResizeEvent*) {
    const int w = o_.width ? *o_.width : width();
    if (std::abs(w - last_size_render_) < 2) return;
    last_size_render_ = w;
    render();
}

}  // namespace nimbrel::ui
