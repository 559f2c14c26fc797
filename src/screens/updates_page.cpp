/*
 * Builds a page of two stacked cards, a head with the check button and below it a body for the
 * outcome of a check. The constructor creates all the widgets once; later changes come from
 * outside, through the public pointers or the three setters. The buttons only forward clicks to
 * the callbacks in actions_, so the page itself starts no check and no download.
 */
#include "updates_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "aa_button.h"
#include "aa_card.h"
#include "icons.h"
#include "labels.h"
#include "notes_box.h"
#include "progress.h"
#include "theme_manager.h"
#include "widgets.h"

namespace nimbrel::screens {

namespace {

// Used by both build_head and set_checking, so the caption after a check is the same as the one
// the page started with.
const QString CHECK_TEXT = QStringLiteral("Проверить обновления");

}  // namespace

// The options are read only while the head is built and are not kept, so a later change of version
// or channel does not reach the labels. The actions are kept, because the buttons look them up at
// each click.
UpdatesPage::UpdatesPage(QWidget* host, ui::ThemeManager& tm, UpdatesPageOptions options, UpdatesPageActions actions)
    : QWidget(host), tm_(tm), actions_(std::move(actions)) {
    paint_panel(this, tm_.palette().bg);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(build_head(this, options));
    v->addSpacing(12);
    // Stretch factor 1 gives the body the spare height, while the head has no stretch of its own.
    v->addWidget(build_body(this), 1);
}

QWidget* UpdatesPage::build_head(QWidget* parent, const UpdatesPageOptions& o) {
    const ui::Palette& p = tm_.palette();
    ui::Widgets W(tm_);
    ui::AACard* card = W.card(parent, {.radius = 12});
    QWidget* body = card->body();
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(18, 16, 18, 16);
    row->setSpacing(0);

    // With a null icon both the label and its 14 px gap are left out, so the text starts right at
    // the card's margin.
    const QPixmap icon = ui::icon_image("update", 40, p.accent);
    if (!icon.isNull()) {
        auto* mark = new QLabel(body);
        mark->setPixmap(icon);
        mark->setFixedSize(40, 40);
        mark->setStyleSheet(QStringLiteral("background: transparent;"));
        row->addWidget(mark, 0, Qt::AlignVCenter);
        row->addSpacing(14);
    }
    auto* text = new QVBoxLayout;
    text->setSpacing(0);
    text->addWidget(make_label(body, o.product_title, 15, true, p.text));
    // The two-argument arg() replaces both places in one pass, so a percent sign and digit inside
    // the version are not taken for a placeholder. Version "1.4" and channel "beta" give
    // "Установлена версия 1.4 · канал beta".
    text->addWidget(make_label(body, QStringLiteral("Установлена версия %1 · канал %2").arg(o.version, o.channel), 10,
                               false, p.muted));
    row->addLayout(text);
    row->addStretch(1);
    btn_check = new ui::AAButton(body, tm_,
                                 {.text = CHECK_TEXT,
                                  .command =
                                      [this] {
                                          // Calling an empty std::function throws, so an action
                                          // that was not supplied turns the click into nothing.
                                          if (actions_.check_updates) actions_.check_updates();
                                      },
                                  .kind = "primary",
                                  .height = 42,
                                  .radius = 10,
                                  .font_size = 11,
                                  .bg = p.surface});
    row->addWidget(btn_check, 0, Qt::AlignVCenter);
    return card;
}

// Lays out the state before any answer: a "checking" title, empty meta and status lines, and
// placeholder notes. The notes box alone has a stretch factor, so it takes the extra height.
QWidget* UpdatesPage::build_body(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    ui::Widgets W(tm_);
    ui::AACard* card = W.card(parent, {.radius = 12});
    QWidget* body = card->body();
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(18, 16, 18, 16);
    v->setSpacing(0);

    update_title = make_label(body, QStringLiteral("Проверяем наличие обновлений…"), 15, true, p.text);
    v->addWidget(update_title);
    v->addSpacing(3);
    update_meta = make_label(body, QString(), 10, false, p.muted);
    v->addWidget(update_meta);
    v->addSpacing(14);
    update_notes = new NotesBox(body, p, p.surface2, 220, QStringLiteral("Здесь появится описание новой версии."));
    v->addWidget(update_notes, 1);
    v->addSpacing(14);

    progress = new Progress(body, tm_, 7, p.surface);
    v->addWidget(progress);
    v->addSpacing(8);
    update_status = make_label(body, QString(), 10, false, p.muted);
    v->addWidget(update_status);
    v->addSpacing(10);
    // Starts disabled, and set_checking does not touch it, so whoever fills in a found release
    // must also enable it. Until then neither mouse nor keyboard reaches the command.
    btn_download = new ui::AAButton(body, tm_,
                                    {.text = QStringLiteral("Скачать и установить"),
                                     .command =
                                         [this] {
                                             if (actions_.open_update_dialog) actions_.open_update_dialog();
                                         },
                                     .kind = "success",
                                     .width = 220,
                                     .height = 44,
                                     .radius = 10,
                                     .font_size = 11,
                                     .state = "disabled",
                                     .bg = p.surface});
    v->addWidget(btn_download, 0, Qt::AlignRight);
    return card;
}

// The disabled state keeps a second check from being started with this button while one runs.
// Caption and state go in one configure call, which renders once.
void UpdatesPage::set_checking(bool checking) {
    btn_check->configure({.text = checking ? QStringLiteral("Проверка…") : CHECK_TEXT,
                          .state = std::string(checking ? "disabled" : "normal")});
}

void UpdatesPage::_set_notes(const QString& text) {
    update_notes->set_notes(text);
}

// Text and colour change together, so a message does not inherit the colour of the one before it.
void UpdatesPage::set_status(const QString& text, const ui::Color& color) {
    update_status->setText(text);
    set_label_color(update_status, color);
}

}  // namespace nimbrel::screens
