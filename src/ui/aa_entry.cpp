/*
 * Builds a text input from three layers: a rounded backdrop image, a frameless QLineEdit on top of
 * it, and a label that covers the line edit while it is empty. The text lives only in the line
 * edit, so reads and edits go through it and its textChanged signal keeps the label in step. The
 * field's events pass through eventFilter(), which forwards focus to the entry and runs the bound
 * handlers. A width change moves the children at once, while the backdrop is redrawn from a
 * single-shot timer.
 */
#include "aa_entry.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>

#include "color.h"
#include "supersample.h"
#include "typography.h"

namespace nimbrel::ui {

// The base reads options.bg before the options are moved into o_. The placeholder label then reads
// its text from o_, so o_ must stay declared ahead of it.
AAEntry::AAEntry(QWidget* parent, ThemeManager& tm, EntryOptions options)
    : ImageWidget(parent, tm, options.bg),
      o_(std::move(options)),
      field_(new QLineEdit(this)),
      placeholder_(new QLabel(o_.placeholder, this)),
      resize_timer_(new QTimer(this)) {
    setFixedHeight(o_.height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    field_->setFrame(false);
    field_->setAttribute(Qt::WA_MacShowFocusRect, false);
    field_->setFont(f(std::max(10, o_.font_size)));
    placeholder_->setFont(f(std::max(10, o_.font_size)));
    placeholder_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Presses fall through to the field beneath, which takes the focus.
    placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Only `show` is set here, so this picks the echo mode and leaves the placeholder and enabled
    // state alone.
    configure({.show = o_.show});
    field_->setAccessibleName(o_.placeholder);
    style_children();

    stretch_while_resizing_ = true;
    resize_timer_->setSingleShot(true);
    resize_timer_->setInterval(RESIZE_MS);
    connect(resize_timer_, &QTimer::timeout, this, [this] { _resize_check(); });
    connect(field_, &QLineEdit::textChanged, this, [this] { _update_placeholder(); });
    field_->installEventFilter(this);

    render();
    _place_children();
    _update_placeholder();
}

QSize AAEntry::sizeHint() const {
    return {240, o_.height};
}

// The mask character goes into the stylesheet as its Unicode number: a `show` of "*" gives 42.
// Only the first character counts. Colours and mask are fixed in the string, so this must run
// again whenever the palette or o_.show changes.
void AAEntry::style_children() {
    const Palette& p = pal();
    field_->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: 0; "
                       "selection-background-color: %3; selection-color: %4; %5 }")
            .arg(QString::fromStdString(p.surface2), QString::fromStdString(p.text), QString::fromStdString(p.accent),
                 QString::fromStdString(p.on_accent),
                 o_.show.isEmpty() ? QString()
                                   : QStringLiteral("lineedit-password-character: %1;").arg(o_.show.at(0).unicode())));
    placeholder_->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; padding: 0; }")
                                    .arg(QString::fromStdString(p.surface2), QString::fromStdString(p.muted)));
}

void AAEntry::render() {
    // Records the real width, not the drawn one: at width 40 the image is 60 wide but 40 is kept,
    // so _resize_check() compares like with like.
    last_width_ = current_width();
    show_image(rounded_image(std::max(current_width(), 60), o_.height, o_.radius, pal().surface2, pal().border, 1,
                             background(), dpr()));
}

void AAEntry::on_theme_switch() {
    apply_background();
    style_children();
    render();
}

void AAEntry::_place_children() {
    // With font_size 11 this is max(16, 17) = 17. If the font is 18 high, the line grows to 20,
    // and in a height of 44 it starts at y = 12.
    const int line = std::max(16, o_.font_size + 6);
    // The toolkit font is in points; never cut its descenders.
    const int line_height = std::max(line, field_->fontMetrics().height() + 2);
    // Leaves 13 pixels on each side: a width of 240 gives 214. Below a width of 66 the field stays
    // 40 wide.
    const int w = std::max(40, current_width() - 26);
    const int y = std::max(0, (o_.height - line_height) / 2);
    field_->setGeometry(13, y, w, line_height);
    // The label has the same geometry as the field, so the caption sits where typed text will
    // appear.
    placeholder_->setGeometry(13, y, w, line_height);
}

void AAEntry::_update_placeholder() {
    if (field_->text().isEmpty()) {
        placeholder_->show();
        // The label must be above the field, whose opaque background would otherwise hide it.
        placeholder_->raise();
    } else {
        placeholder_->hide();
    }
}

bool AAEntry::placeholder_shown() const {
    // Asks for the label's own hidden flag rather than its visibility on screen, so the answer
    // also holds before the window is shown.
    return !placeholder_->isHidden();
}

void AAEntry::resizeEvent(QResizeEvent*) {
    // Placing the text field is cheap and must follow the width at once; only the backdrop's render waits.
    _place_children();
    // A running timer is not restarted. During a long drag the backdrop is therefore redrawn about
    // every RESIZE_MS instead of only once the drag stops.
    if (!resize_timer_->isActive()) resize_timer_->start();
}

void AAEntry::_resize_check() {
    // The comparison is with the last drawn width, so small steps add up: drawn at 300, a width of
    // 301 is skipped and 302 redraws.
    if (std::abs(current_width() - last_width_) < 2) return;
    render();
    _place_children();
}

// Handlers run before the field itself processes the event, in the order they were bound. They
// cannot swallow it: the base class's result alone decides whether it goes on to the field.
bool AAEntry::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_) {
        QString sequence;
        switch (event->type()) {
            case QEvent::KeyPress: {
                const int key = static_cast<QKeyEvent*>(event)->key();
                // The main Return key and the keypad's Enter key both count as "<Return>".
                if (key == Qt::Key_Return || key == Qt::Key_Enter) sequence = QStringLiteral("<Return>");
                break;
            }
            case QEvent::KeyRelease:
                sequence = QStringLiteral("<KeyRelease>");
                break;
            case QEvent::FocusIn:
                sequence = QStringLiteral("<FocusIn>");
                _update_placeholder();
                // The field's focus is the entry's: its ring goes round the whole backdrop.
                focusInEvent(static_cast<QFocusEvent*>(event));
                break;
            case QEvent::FocusOut:
                sequence = QStringLiteral("<FocusOut>");
                _update_placeholder();
                focusOutEvent(static_cast<QFocusEvent*>(event));
                break;
            default:
                break;
        }
        if (!sequence.isEmpty()) {
            const auto matching = bindings_;  // a handler may add bindings
            for (const auto& [seq, handler] : matching)
                if (seq == sequence) handler();
        }
    }
    return ImageWidget::eventFilter(watched, event);
}

QString AAEntry::get() const {
    return field_->text();
}

// An index past the end is clamped, so insert(10, ...) on "abc" appends. setText() moves the
// cursor to the end and clears the undo history, and a changed text also updates the placeholder.
void AAEntry::insert(int index, const QString& text) {
    QString current = field_->text();
    const int at = index < 0 ? current.size() : std::min<int>(index, current.size());
    current.insert(at, text);
    field_->setText(current);
}

// On "hello", (1) leaves "hllo", (1, 3) leaves "hlo" and (0, -1) empties the field. A negative
// `first` means the end, so nothing is removed; the same goes for an empty or reversed range.
void AAEntry::delete_range(int first, std::optional<int> last) {
    QString current = field_->text();
    const int n = current.size();
    const int from = first < 0 ? n : std::min(first, n);
    const int to = last ? (*last < 0 ? n : std::min(*last, n)) : std::min(from + 1, n);
    if (to > from) current.remove(from, to - from);
    field_->setText(current);
}

void AAEntry::bind(const QString& sequence, std::function<void()> handler) {
    // Names are not checked against a list: a sequence that eventFilter() does not produce is
    // stored but never runs. Binding the same sequence twice keeps both handlers.
    if (sequence.isEmpty() || !handler) return;
    bindings_.emplace_back(sequence, std::move(handler));
}

void AAEntry::focus_set() {
    field_->setFocus(Qt::OtherFocusReason);
}

// Members left unset keep their current setting, so a caller can change one thing at a time.
void AAEntry::configure(const EntryConfig& config) {
    if (config.placeholder_text) {
        o_.placeholder = *config.placeholder_text;
        placeholder_->setText(o_.placeholder);
        field_->setAccessibleName(o_.placeholder);
    }
    // Any state other than "disabled" enables the field.
    if (config.state) field_->setEnabled(*config.state != "disabled");
    if (config.show) {
        o_.show = *config.show;
        field_->setEchoMode(o_.show.isEmpty() ? QLineEdit::Normal : QLineEdit::Password);
        // The mask character is part of the stylesheet, so changing the echo mode alone would keep
        // the old one.
        style_children();
    }
}

}  // namespace nimbrel::ui
