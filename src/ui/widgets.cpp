/*
 * Builds ready-styled widgets from a handful of presets. `Widgets` turns a call either into an
 * options struct for one of the AA controls, which also receive the theme manager, or into a plain
 * label styled here. Labels and `MetricCard` take their colours from the palette at the time of
 * the call and keep them. A label or metric card created with a null parent has no Qt owner, so
 * the caller must delete it.
 */
#include "widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "aa_badge.h"
#include "aa_button.h"
#include "aa_card.h"
#include "aa_entry.h"
#include "aa_select.h"
#include "aa_switch.h"
#include "color.h"
#include "supersample.h"
#include "theme_manager.h"
#include "typography.h"

namespace nimbrel::ui {

namespace {

QString css(const Color& c) {
    return QString::fromStdString(c);
}

}  // namespace

MetricCard::MetricCard(QWidget* parent, const Palette& p, const QString& label, const QString& unit,
                       const std::string& color_key)
    : QFrame(parent) {
    setObjectName(QStringLiteral("metric"));
    setProperty("bg", css(p.surface));
    // The `#metric` part limits the rule to the card itself. QLabel derives from QFrame, so a bare
    // `QFrame` selector would match the labels inside as well.
    setStyleSheet(QStringLiteral("QFrame#metric { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(css(p.surface), css(p.border)));
    // May be null, in which case the strip below takes the accent colour.
    const Color* c = p.token(color_key);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(0);

    strip_ = new QWidget(this);
    strip_->setObjectName(QStringLiteral("strip"));
    strip_->setFixedHeight(3);
    strip_->setStyleSheet(
        QStringLiteral("QWidget#strip { background: %1; border-radius: 1px; }").arg(css(c ? *c : p.accent)));
    // Asks Qt to paint the style sheet's background on this otherwise empty widget, which has no
    // content of its own to show.
    strip_->setAttribute(Qt::WA_StyledBackground);
    layout->addWidget(strip_);
    layout->addSpacing(9);

    caption_ = new QLabel(label, this);
    // `f` raises 9 to its minimum, so the caption and the unit label both come out at 10 points.
    caption_->setFont(f(9, true));
    caption_->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: transparent; border: none; }").arg(css(p.muted)));
    layout->addWidget(caption_);
    layout->addSpacing(2);

    auto* row = new QWidget(this);
    row->setAttribute(Qt::WA_TranslucentBackground);
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(0);
    // The dash is shown until a figure is set through value_label().
    value_ = new QLabel(QStringLiteral("—"), row);
    value_->setFont(f(24, true));
    value_->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: transparent; border: none; }").arg(css(p.text)));
    // The row has no spacing, so the leading blank is what separates the unit from the figure.
    auto* unit_label = new QLabel(QStringLiteral(" ") + unit, row);
    unit_label->setFont(f(9));
    // Both labels are aligned to the top of the row; the padding moves the small unit text down
    // beside the much taller figure.
    unit_label->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: transparent; border: none; padding-top: 8px; }")
            .arg(css(p.muted)));
    row_layout->addWidget(value_, 0, Qt::AlignTop);
    row_layout->addWidget(unit_label, 0, Qt::AlignTop);
    row_layout->addStretch(1);
    layout->addWidget(row);
    // Stored as a plain QObject pointer, so code that holds the card only as a QObject can still
    // reach the label by property name.
    setProperty("value_label", QVariant::fromValue(static_cast<QObject*>(value_)));
}

const Palette& Widgets::p() const {
    // Asks the manager on every call, so parts made after a switch get the new colours even from
    // an older `Widgets` object.
    return tm_.palette();
}

AACard* Widgets::card(QWidget* parent, const CardArgs& args) {
    // An explicit key wins over `elevated`: with `fill_key` set to "surface3" and `elevated` true,
    // the card gets "surface3".
    const std::string key = args.fill_key ? *args.fill_key : args.elevated ? "surface2" : "surface";
    // Designated initialisers must follow the order in which the target struct declares its
    // members, here and in the calls below; reordering that struct stops them compiling.
    return new AACard(parent, tm_,
                      {.radius = args.radius, .fill_key = key, .bg = args.bg, .border = true, .pad = args.pad});
}

QLabel* Widgets::label(QWidget* parent, const QString& text, const QFont& font, const Color& color) const {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    // Starting from the label's own palette and changing one role leaves the other roles to be
    // inherited from the parent as usual.
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, qcolor(color));
    l->setPalette(pal);
    return l;
}

QLabel* Widgets::h1(QWidget* parent, const QString& text) const {
    // 21 points is past the limit of 20 in `f`, so this heading gets the display family, while
    // `h2` and `section_title` stay with the text family.
    return label(parent, text, f(21, true), p().text);
}
QLabel* Widgets::h2(QWidget* parent, const QString& text) const {
    return label(parent, text, f(14, true), p().text);
}
QLabel* Widgets::section_title(QWidget* parent, const QString& text) const {
    return label(parent, text, f(12, true), p().accent);
}

QLabel* Widgets::body(QWidget* parent, const QString& text, int wrap) const {
    auto* l = label(parent, text, f(11), p().muted);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // This is an upper limit, not a fixed width: a narrower parent makes the text wrap earlier.
    l->setMaximumWidth(wrap);
    return l;
}

QLabel* Widgets::muted(QWidget* parent, const QString& text, int size) const {
    // The colour is `text_dim`; the palette entry called `muted` is the one `body` uses. A `size`
    // below 10 is drawn at 10.
    return label(parent, text, f(size), p().text_dim);
}

AAButton* Widgets::button(QWidget* parent, const QString& text, const ButtonArgs& args, const char* kind, int height,
                          int font_size, bool bold) {
    // Of the preset values only the height gives way to the caller: a ghost button with no
    // `args.height` is 42 high, and one with 30 is 30 high. Kind, font size and weight always come
    // from the preset function.
    return new AAButton(parent, tm_,
                        {.text = text,
                         .command = args.command,
                         .kind = kind,
                         .width = args.width,
                         .height = args.height.value_or(height),
                         .icon = args.icon,
                         .font_size = font_size,
                         .bold = bold,
                         .state = args.state,
                         .bg = args.bg});
}

// The tallest of the four presets and the only bold one.
AAButton* Widgets::primary(QWidget* parent, const QString& text, const ButtonArgs& args) {
    return button(parent, text, args, "primary", 44, 12, true);
}
AAButton* Widgets::ghost(QWidget* parent, const QString& text, const ButtonArgs& args) {
    return button(parent, text, args, "ghost", 42, 11, false);
}
AAButton* Widgets::soft(QWidget* parent, const QString& text, const ButtonArgs& args) {
    return button(parent, text, args, "soft", 36, 11, false);
}
AAButton* Widgets::danger(QWidget* parent, const QString& text, const ButtonArgs& args) {
    return button(parent, text, args, "danger", 42, 11, false);
}

MetricCard* Widgets::metric(QWidget* parent, const QString& label, const QString& unit,
                            const std::string& color_key) const {
    return new MetricCard(parent, p(), label, unit, color_key);
}

// The trailing underscore is needed because `switch` is a keyword. The callback arrives by value
// and is moved on, which saves a second copy.
AASwitch* Widgets::switch_(QWidget* parent, const QString& text, std::function<void()> command, bool initial,
                           const std::optional<Color>& bg) {
    return new AASwitch(parent, tm_, {.text = text, .command = std::move(command), .initial = initial, .bg = bg});
}

AAEntry* Widgets::entry(QWidget* parent, const QString& placeholder, const QString& show,
                        const std::optional<Color>& bg, int height) {
    return new AAEntry(parent, tm_, {.placeholder = placeholder, .show = show, .height = height, .bg = bg});
}

// `initial` and `bg` are passed on as optionals, so it is the control that decides what an absent
// value means.
AASelect* Widgets::select(QWidget* parent, const QStringList& values, std::function<void(const QString&)> command,
                          int width, const std::optional<QString>& initial, const std::optional<Color>& bg) {
    return new AASelect(
        parent, tm_, {.values = values, .command = std::move(command), .width = width, .initial = initial, .bg = bg});
}

AABadge* Widgets::badge(QWidget* parent, const QString& text, const std::string& color_key,
                        const std::optional<Color>& bg) {
    return new AABadge(parent, tm_, {.text = text, .color_key = color_key, .bg = bg});
}

AABadge* Widgets::pill(QWidget* parent, const QString& text, int size, const std::optional<Color>& bg) {
    // A badge tied to the accent colour whose font size the caller chooses; `badge` leaves that
    // size at the default of the options struct.
    return new AABadge(parent, tm_, {.text = text, .color_key = "accent", .bg = bg, .font_size = size});
}

}  // namespace nimbrel::ui
