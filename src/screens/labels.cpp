/*
 * Creates the labels, panels and layouts of the screens and colours them from palette strings.
 * Labels get their colour through a style sheet and panels through QPalette; both also store it as
 * a property. set_label_color() and paint_panel() work equally on a widget that already exists,
 * which is how it is recoloured.
 */
#include "labels.h"

#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "color.h"
#include "platform/platform.h"
#include "supersample.h"
#include "typography.h"

namespace nimbrel::screens {

QLabel* make_label(QWidget* parent, const QString& text, double size, bool bold, const Color& color) {
    auto* label = new QLabel(text, parent);
    label->setFont(ui::f(size, bold));
    set_label_color(label, color);
    return label;
}

namespace {

// A plain word-wrapped QLabel proposes a narrow width of its own and, laid out with an alignment, gets that width
// while its row was sized for the full one.
class WrappedLabel : public QLabel {
  public:
    WrappedLabel(const QString& text, QWidget* parent, int wrap) : QLabel(text, parent), wrap_(wrap) {
        setWordWrap(true);
        setMaximumWidth(wrap);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    }
    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        // At least 1 px, so margins wider than the wrap width cannot produce an empty or negative
        // rectangle.
        const int inner = std::max(1, wrap_ - m.left() - m.right());
        // Only the width limits the wrapping here; the height is just a very large bound. The
        // result is the widest line produced: with a wrap of 300 and no margins, lines of up to
        // 212 px give a hint of 213, the spare pixel guarding against rounding that would wrap
        // once more.
        const int w = fontMetrics().boundingRect(QRect(0, 0, inner, 1 << 20), Qt::TextWordWrap, text()).width() +
                      m.left() + m.right();
        const int width = std::min(wrap_, w + 1);
        return {width, heightForWidth(width)};
    }
    // A zero minimum width lets a row squeeze the label, while the minimum height stays that of
    // the hinted width.
    QSize minimumSizeHint() const override { return {0, heightForWidth(sizeHint().width())}; }
    // The label is never wider than wrap_, so a wider cell must be answered with the height for
    // wrap_; otherwise the layout would reserve too few lines.
    int heightForWidth(int width) const override { return QLabel::heightForWidth(std::min(width, wrap_)); }

  private:
    int wrap_;
};

}  // namespace

QLabel* make_wrapped_label(QWidget* parent, const QString& text, double size, const Color& color, int wrap) {
    auto* label = new WrappedLabel(text, parent, wrap);
    label->setFont(ui::f(size, false));
    set_label_color(label, color);
    return label;
}

void set_label_color(QLabel* label, const Color& color) {
    if (!label) return;
    // label_color() reads this property, so it has to change together with the style sheet.
    label->setProperty("color", QString::fromStdString(color));
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; border: none; }")
                             .arg(QString::fromStdString(color)));
}

Color label_color(const QLabel* label) {
    return label ? label->property("color").toString().toStdString() : Color();
}

QWidget* make_panel(QWidget* parent, const Color& bg) {
    auto* panel = new QWidget(parent);
    paint_panel(panel, bg);
    return panel;
}

void paint_panel(QWidget* panel, const Color& bg) {
    panel->setProperty("bg", QString::fromStdString(bg));
    // A plain child widget does not paint its Window colour unless this is on.
    panel->setAutoFillBackground(true);
    QPalette pal = panel->palette();
    pal.setColor(QPalette::Window, ui::qcolor(bg));
    panel->setPalette(pal);
}

QString platform_name() {
    return QString::fromStdString(platform::platform_name());
}

QVBoxLayout* column(QWidget* w, int l, int t, int r, int b, int spacing) {
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(l, t, r, b);
    v->setSpacing(spacing);
    return v;
}

QLabel* popup_background(QWidget* panel, const ui::Palette& p, int width, int height, int radius) {
    auto* back = new QLabel(panel);
    back->setPixmap(
        ui::photo(ui::rounded_image(width, height, radius, p.surface, p.border, 1, p.bg, panel->devicePixelRatioF())));
    back->setGeometry(0, 0, width, height);
    back->lower();
    // The panel takes the body's colour, not p.bg, so children that read their background from it
    // blend into the popup.
    paint_panel(panel, p.surface);
    return back;
}

}  // namespace nimbrel::screens
