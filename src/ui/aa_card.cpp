/*
 * Paints a rounded card as an image and lays a plain child widget over it to hold the content.
 * Both take their colour from fill_, so each change of fill repaints the body and then the card.
 * Resizes go through a timer, while colour and theme changes render at once.
 */
#include "aa_card.h"

#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>

#include "color.h"
#include "supersample.h"

namespace nimbrel::ui {

AACard::AACard(QWidget* parent, ThemeManager& tm, CardOptions options)
    : ImageWidget(parent, tm, options.bg), o_(std::move(options)), body_(new QWidget(this)), timer_(new QTimer(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(o_.pad, o_.pad, o_.pad, o_.pad);
    layout->setSpacing(0);
    layout->addWidget(body_);
    body_->setAutoFillBackground(true);
    fill_from_key();
    paint_body();
    stretch_while_resizing_ = true;
    timer_->setSingleShot(true);
    timer_->setInterval(RENDER_MS);
    connect(timer_, &QTimer::timeout, this, [this] { _render_due(); });
    render();
}

// An unknown key falls back to the surface colour.
void AACard::fill_from_key() {
    const Color* c = pal().token(o_.fill_key);
    fill_ = c ? *c : pal().surface;
}

void AACard::paint_body() {
    body_->setProperty("bg", QString::fromStdString(fill_));
    QPalette p = body_->palette();
    p.setColor(QPalette::Window, qcolor(fill_));
    body_->setPalette(p);
}

void AACard::render() {
    const int w = std::max(20, current_width()), h = std::max(20, current_height());
    last_ = QSize(current_width(), current_height());
    show_image(rounded_image(w, h, o_.radius, fill_, pal().border_soft, o_.border ? 1 : 0, background(), dpr()));
}

// Skips the work when both sides are within 2 px of the last rendered size.
void AACard::_render_due() {
    const QSize now(current_width(), current_height());
    if (std::abs(now.width() - last_.width()) < 2 && std::abs(now.height() - last_.height()) < 2) return;
    render();
}

// A running timer is not restarted, so a long drag keeps rendering at intervals instead of waiting
// for its end.
void AACard::resizeEvent(QResizeEvent*) {
    if (!timer_->isActive()) timer_->start();
}

void AACard::set_fill_key(const std::string& key) {
    o_.fill_key = key;
    fill_from_key();
    paint_body();
    render();
}

// The fill key stays as it was, so a colour set here lasts only until the next theme switch or
// set_fill_key.
void AACard::configure(const CardConfig& config) {
    if (!config.fill_color) return;
    fill_ = *config.fill_color;
    paint_body();
    render();
}

void AACard::on_theme_switch() {
    apply_background();
    fill_from_key();
    paint_body();
    render();
}

}  // namespace nimbrel::ui
