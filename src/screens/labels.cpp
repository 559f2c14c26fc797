#include "labels.h"

#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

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

void set_label_color(QLabel* label, const Color& color) {
    if (!label) return;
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
    paint_panel(panel, p.surface);
    return back;
}

}  // namespace nimbrel::screens
