/*
 * Builds a page of sample design-system widgets coloured from the current palette. The constructor
 * installs the outer layout first, because build() adds the content widget to it, and then
 * subscribes to theme changes. Each change queues another build(), which schedules the old content
 * for deletion and creates a new tree under content_. Within one build the sections share the
 * palette reference and the widget factory, and they are stacked in a wide left column and a
 * narrower right one.
 */
#include "gallery_window.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "aa_badge.h"
#include "aa_button.h"
#include "aa_card.h"
#include "aa_entry.h"
#include "aa_scrollbar.h"
#include "aa_select.h"
#include "aa_switch.h"
#include "aa_text.h"
#include "color.h"
#include "icons.h"
#include "speed_display.h"
#include "speed_graph.h"
#include "supersample.h"
#include "text_image.h"
#include "theme_manager.h"
#include "toast.h"
#include "widgets.h"

namespace nimbrel::ui {

namespace {

// addLayout hands the new row to `into`, so callers fill the returned pointer but do not own it.
QHBoxLayout* row(QVBoxLayout* into, int spacing = 10) {
    auto* r = new QHBoxLayout;
    r->setSpacing(spacing);
    r->setContentsMargins(0, 0, 0, 0);
    into->addLayout(r);
    return r;
}

// The layout is set on the card's body, not on the card, so the widgets placed in it are created
// with the body as parent.
QVBoxLayout* card_body(AACard* card, int margin = 14) {
    auto* v = new QVBoxLayout(card->body());
    v->setContentsMargins(margin, margin, margin, margin);
    v->setSpacing(10);
    return v;
}

}  // namespace

GalleryWindow::GalleryWindow(ThemeManager& tm) : tm_(tm) {
    setWindowTitle(QStringLiteral("Nimbrel — галерея"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    build();
    // The palette argument goes unused because build() reads the current one from the manager.
    // Passing `this` as the timer's context drops a queued rebuild if the window is destroyed
    // before it fires.
    tm_.subscribe([this](const Palette&) {
        // Deferred: the switch that asked for the new theme is still handling its click.
        QTimer::singleShot(0, this, [this] { build(); });
    });
}

void GalleryWindow::build() {
    // Null on the first build. Later, deleteLater keeps the old tree alive until control is back
    // in the event loop; its destruction also takes it out of the outer layout.
    if (content_) content_->deleteLater();
    const Palette& p = tm_.palette();
    setProperty("bg", QString::fromStdString(p.bg));
    setAutoFillBackground(true);
    QPalette wp = palette();
    // Qt fills the background from the Window role, so this colour lies behind the content's
    // margins.
    wp.setColor(QPalette::Window, qcolor(p.bg));
    setPalette(wp);

    content_ = new QWidget(this);
    content_->setProperty("bg", QString::fromStdString(p.bg));
    layout()->addWidget(content_);
    Widgets w(tm_);
    auto* page = new QVBoxLayout(content_);
    page->setContentsMargins(28, 22, 28, 28);
    page->setSpacing(16);

    // Header: logo, word, title and the theme switch.
    auto* head = row(page, 12);
    auto* logo = new QLabel(content_);
    logo->setPixmap(brand_image(36, p.accent, p.is_dark ? "#151F33" : "#E7F0FC"));
    head->addWidget(logo);
    head->addWidget(wordmark(content_, p, 22));
    head->addSpacing(18);
    head->addWidget(new AAText(content_, tm_, QStringLiteral("Дизайн-система"), {.size = 22}));
    head->addStretch(1);
    auto* dot = new QLabel(content_);
    dot->setPixmap(photo(dot_image(9, p.danger, p.bg)));
    head->addWidget(dot);
    // The click handler outlives build(), so it captures the manager's pointer by value, not the
    // local factory or the palette reference. It reads is_dark at the time of the click: a dark
    // palette asks for light, a light one for dark.
    auto* tm = &tm_;
    // The old switch is deleted with its content, so the new one takes its position from the
    // palette.
    head->addWidget(w.switch_(
        content_, QStringLiteral("Тёмная тема"), [tm] { tm->set_dark(!tm->palette().is_dark); }, p.is_dark));

    auto* columns = new QHBoxLayout;
    columns->setSpacing(16);
    page->addLayout(columns);
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    left->setSpacing(16);
    right->setSpacing(16);
    // Stretch factors divide the width 3 to 2: of 1000 px, the left column gets about 600 and the
    // right 400, unless a minimum size demands more.
    columns->addLayout(left, 3);
    columns->addLayout(right, 2);

    // Buttons.
    auto* buttons = w.card(content_);
    auto* bv = card_body(buttons);
    bv->addWidget(w.section_title(buttons->body(), QStringLiteral("Кнопки")));
    auto* r1 = row(bv);
    QWidget* b = buttons->body();
    r1->addWidget(w.primary(b, QStringLiteral("Начать тест")));
    r1->addWidget(w.soft(b, QStringLiteral("Мягкая")));
    r1->addWidget(w.ghost(b, QStringLiteral("Контурная")));
    r1->addWidget(w.danger(b, QStringLiteral("Удалить")));
    // The stretch at the end takes the spare width, which keeps the buttons together on the left.
    r1->addStretch(1);
    auto* r2 = row(bv);
    r2->addWidget(new AAButton(b, tm_, {.text = QStringLiteral("Готово"), .kind = "success"}));
    r2->addWidget(new AAButton(b, tm_, {.text = QStringLiteral("Плоская"), .kind = "flat"}));
    r2->addWidget(new AAButton(b, tm_, {.text = QStringLiteral("Простая"), .kind = "plain"}));
    r2->addWidget(w.primary(b, QStringLiteral("Недоступна"), {.state = "disabled"}));
    r2->addStretch(1);
    auto* r3 = row(bv);
    // An icon's colour is fixed when its bitmap is made, so each is drawn in a palette colour
    // chosen for its button, such as on_accent for the primary one. After a theme change the
    // rebuild makes new bitmaps.
    r3->addWidget(new AAButton(
        b, tm_, {.text = QStringLiteral("Обновить"), .kind = "soft", .icon = icon_bitmap("refresh", 17, p.text)}));
    r3->addWidget(new AAButton(
        b, tm_,
        {.text = QStringLiteral("Скачать"), .kind = "primary", .icon = icon_bitmap("download", 17, p.on_accent)}));
    r3->addWidget(new AAButton(b, tm_, {.kind = "ghost", .width = 40, .icon = icon_bitmap("bell", 17, p.text_dim)}));
    r3->addWidget(new AAButton(b, tm_,
                               {.text = QStringLiteral("Настройки"),
                                .kind = "plain",
                                .width = 180,
                                .icon = icon_bitmap("settings", 17, p.text),
                                .anchor = "w"}));
    r3->addStretch(1);
    left->addWidget(buttons);

    // Form controls.
    auto* form = w.card(content_);
    auto* fv = card_body(form);
    QWidget* fb = form->body();
    fv->addWidget(w.section_title(fb, QStringLiteral("Поля и переключатели")));
    auto* r4 = row(fv);
    auto* email = w.entry(fb, QStringLiteral("Электронная почта"));
    r4->addWidget(email);
    auto* password = w.entry(fb, QStringLiteral("Пароль"), QStringLiteral("•"));
    password->insert(0, QStringLiteral("secret"));
    r4->addWidget(password);
    auto* r5 = row(fv, 18);
    r5->addWidget(w.switch_(fb, QStringLiteral("Автозапуск"), {}, true));
    r5->addWidget(w.switch_(fb, QStringLiteral("Сворачивать в трей")));
    r5->addStretch(1);
    r5->addWidget(w.select(fb, {QStringLiteral("Системная"), QStringLiteral("Тёмная"), QStringLiteral("Светлая")}, {},
                           200, QStringLiteral("Тёмная")));
    auto* r6 = row(fv, 8);
    r6->addWidget(w.badge(fb, QStringLiteral("ОБЯЗАТЕЛЬНОЕ"), "danger"));
    r6->addWidget(w.badge(fb, QStringLiteral("Подключено"), "success"));
    r6->addWidget(w.badge(fb, QStringLiteral("Ожидание"), "warning"));
    r6->addWidget(w.pill(fb, QStringLiteral("v2.2.0")));
    r6->addStretch(1);
    left->addWidget(form);

    // Gauge and graph.
    auto* live = w.card(content_);
    auto* lv = card_body(live, 8);
    QWidget* lb = live->body();
    auto* gauge = new SpeedDisplay(lb, tm_, {560, 150});
    gauge->set_value(612.4, true);
    gauge->set_phase(QStringLiteral("ЗАГРУЗКА"));
    lv->addWidget(gauge);
    auto* graph = new SpeedGraph(lb, tm_, {560, 110});
    // Two sine waves ride on a rising base, which climbs from 420 at i = 0 to 567.5 at i = 59. The
    // waves subtract at most 180 + 60 = 240, so no sample falls below 180. Nothing is random, so
    // each rebuild feeds the graph the same values.
    for (int i = 0; i < 60; ++i)
        graph->add(420 + 180 * std::sin(i / 7.0) + 60 * std::sin(i / 2.3) + i * 2.5);
    graph->redraw();
    lv->addWidget(graph);
    left->addWidget(live);
    left->addStretch(1);

    // Typography.
    auto* type = w.card(content_, {.elevated = true});
    auto* tv = card_body(type);
    QWidget* tb = type->body();
    tv->addWidget(w.h1(tb, QStringLiteral("Заголовок страницы")));
    tv->addWidget(w.h2(tb, QStringLiteral("Подзаголовок раздела")));
    tv->addWidget(w.body(tb,
                         QStringLiteral("Основной текст поясняет, что происходит, и переносится по словам, "
                                        "когда строка становится длиннее отведённой ширины."),
                         360));
    tv->addWidget(w.muted(tb, QStringLiteral("Второстепенная подпись")));
    right->addWidget(type);

    // Metric cards.
    auto* metrics = new QHBoxLayout;
    metrics->setSpacing(10);
    const struct {
        const char* label;
        const char* unit;
        const char* key;
        const char* value;
    } figures[] = {{"ЗАГРУЗКА", "Мбит/с", "accent", "612"},
                   {"ОТДАЧА", "Мбит/с", "success", "248"},
                   {"ПИНГ", "мс", "warning", "12"}};
    for (const auto& fig : figures) {
        // The table holds plain char strings with Cyrillic text, so they need fromUtf8; decoding
        // them as Latin-1 would garble them.
        auto* m = w.metric(content_, QString::fromUtf8(fig.label), QString::fromUtf8(fig.unit), fig.key);
        // The factory call takes no figure, so the number is written into the label the card
        // exposes.
        m->value_label()->setText(QString::fromUtf8(fig.value));
        metrics->addWidget(m);
    }
    right->addLayout(metrics);

    // Icons.
    auto* icons = w.card(content_);
    auto* iv = card_body(icons);
    QWidget* ib = icons->body();
    iv->addWidget(w.section_title(ib, QStringLiteral("Иконки")));
    auto* grid = new QGridLayout;
    grid->setSpacing(12);
    const char* names[] = {"gauge",  "test",  "providers", "history", "profile", "settings", "monitor",
                           "update", "check", "close",     "server",  "globe",   "logout",   "download",
                           "play",   "stop",  "chevron",   "refresh", "bell",    "speed",    "unknown"};
    int i = 0;
    for (const char* name : names) {
        auto* l = new QLabel(ib);
        l->setPixmap(icon_image(name, 22, p.text_dim));
        l->setToolTip(QString::fromLatin1(name));
        // Seven icons to a row: index 9 lands in row 1, column 2, and the 21 names fill three
        // rows.
        grid->addWidget(l, i / 7, i % 7);
        ++i;
    }
    iv->addLayout(grid);
    right->addWidget(icons);

    // A scrolled list with the palette scrollbar.
    auto* list = w.card(content_);
    auto* list_row = new QHBoxLayout(list->body());
    list_row->setContentsMargins(14, 10, 8, 10);
    auto* area = new QScrollArea(list->body());
    area->setFrameShape(QFrame::NoFrame);
    // Lets the area stretch `inner` to the viewport's width, so the delays line up at the right
    // edge; otherwise `inner` would keep its own preferred size.
    area->setWidgetResizable(true);
    // Fourteen rows in 150 px would leave under 11 px each, so the list overflows and there is
    // something to scroll.
    area->setFixedHeight(150);
    auto* inner = new QWidget;
    inner->setProperty("bg", QString::fromStdString(p.surface));
    auto* inner_v = new QVBoxLayout(inner);
    inner_v->setContentsMargins(0, 0, 6, 0);
    for (int k = 1; k <= 14; ++k) {
        auto* line = new QHBoxLayout;
        line->addWidget(w.body(inner, QStringLiteral("Сервер %1 — Москва").arg(k)));
        line->addStretch(1);
        // The delay grows with the row: 11 for server 1, 50 for server 14.
        line->addWidget(w.muted(inner, QStringLiteral("%1 мс").arg(8 + k * 3)));
        inner_v->addLayout(line);
    }
    // The area and `inner` share one palette, so the list has the same surface colour behind its
    // rows and around them.
    QPalette ap = area->palette();
    ap.setColor(QPalette::Window, qcolor(p.surface));
    area->setPalette(ap);
    inner->setAutoFillBackground(true);
    inner->setPalette(ap);
    // `inner` was created without a parent, and the area takes ownership of it here. Its layout
    // must already be set at this point, or the content may not become visible.
    area->setWidget(inner);
    // Stretch 1 gives the area the leftover width, while the scrollbar beside it is a separate
    // widget that is handed the area.
    list_row->addWidget(area, 1);
    list_row->addWidget(new AAScrollbar(list->body(), tm_, area));
    right->addWidget(list);
    // Takes the spare height, so the cards stay at the top when the left column is taller.
    right->addStretch(1);
}

void GalleryWindow::show_sample_toast() {
    // The toast's parent is the window, not content_, so a rebuild that replaces the content does
    // not delete the toast with it.
    new Toast(this, tm_, QStringLiteral("Результат отправлен"),
              QStringLiteral("Замер сохранён в истории аккаунта и передан в мониторинг."), "success");
}

}  // namespace nimbrel::ui
