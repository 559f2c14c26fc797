/*
 * Builds the measurement page as six blocks stacked in one scrolling column and keeps pointers to
 * the widgets whose content changes later. Everything is created in the constructor, so the public
 * pointers and both maps are filled once it returns, and the small methods at the end rely on
 * that. Button presses leave the page through the callbacks in actions_; status and results come
 * back as changes to the labels, gauge and graph. Colours are read from the theme's palette while
 * the blocks are being built.
 */
#include "test_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "aa_button.h"
#include "aa_card.h"
#include "accessibility.h"
#include "fit_label.h"
#include "icons.h"
#include "labels.h"
#include "scroll_area.h"
#include "shell.h"
#include "speed_display.h"
#include "speed_graph.h"
#include "theme_manager.h"
#include "typography.h"
#include "widgets.h"

namespace nimbrel::screens {

// tm is kept by reference and has to outlive the page, whereas shell serves the constructor alone
// and is not stored. An empty callback is allowed, because each button tests its own before the
// call; calling an empty std::function would throw.
TestPage::TestPage(QWidget* host, ui::ThemeManager& tm, Shell& shell, TestPageActions actions)
    : QWidget(host), tm_(tm), actions_(std::move(actions)) {
    const ui::Palette& p = tm_.palette();
    paint_panel(this, p.bg);
    auto* fill = column(this, 0, 0, 0, 0);
    // The area must exist before the builders run, since its inner widget is the parent of each
    // block. A block placed in the page itself would stay put while the rest scrolls.
    ScrollArea* area = shell._scroll_area(this, p.bg, "test");
    fill->addWidget(area);

    QWidget* inner = area->inner();
    auto* v = column(inner, 0, 0, 0, 2);
    v->addWidget(build_stage(inner));
    v->addSpacing(12);
    v->addWidget(build_graph(inner));
    v->addSpacing(14);
    v->addWidget(build_metrics(inner));
    v->addSpacing(18);
    v->addWidget(build_actions(inner));
    v->addSpacing(18);
    v->addWidget(build_last(inner));
    v->addSpacing(10);
    v->addWidget(build_bottom(inner));
    // Takes the height left over in a tall window, so the blocks keep their spacing at the top
    // instead of spreading out.
    v->addStretch(1);
}

// Stacks the selector, a divider and the gauge in one card. The selector is a grid of four
// columns: caption, server button, an empty one and the refresh button, with the hint on a second
// row across them all.
QWidget* TestPage::build_stage(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    ui::Widgets W(tm_);
    ui::AACard* card = W.card(parent, {.radius = 14, .fill_key = std::string("surface2")});
    QWidget* body = card->body();
    auto* v = column(body, 0, 0, 0, 4);

    auto* selector = make_panel(body, p.surface2);
    auto* grid = new QGridLayout(selector);
    grid->setContentsMargins(20, 16, 20, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(6);
    auto* caption = make_label(selector, QStringLiteral("СЕРВЕР"), 10, false, p.text3);
    grid->addWidget(caption, 0, 0, Qt::AlignVCenter);
    // Horizontal spacing is 0, so the gap after the caption comes from this width: a caption that
    // asks for 50 pixels gets a column of 64.
    grid->setColumnMinimumWidth(0, caption->sizeHint().width() + 14);
    btn_server = new ui::AAButton(selector, tm_,
                                  {.text = QStringLiteral("Автоматический выбор"),
                                   .command =
                                       [this] {
                                           if (actions_.open_server_menu) actions_.open_server_menu();
                                       },
                                   .kind = "ghost",
                                   .height = 34,
                                   .radius = 9,
                                   .icon = ui::icon_bitmap("chevron", 60, p.text3),
                                   .icon_size = 15,
                                   .font_size = 12,
                                   .bold = true,
                                   .anchor = "w",
                                   .pad = 12,
                                   .text_color = p.text,
                                   .icon_right = true});
    btn_server->setAccessibleName(QStringLiteral("Выбор сервера"));
    grid->addWidget(btn_server, 0, 1, Qt::AlignLeft | Qt::AlignVCenter);
    // This empty column soaks up spare width, which leaves the server button beside its caption
    // and the refresh button at the right edge.
    grid->setColumnStretch(2, 1);
    btn_refresh = new ui::AAButton(selector, tm_,
                                   {.command =
                                        [this] {
                                            if (actions_.load_servers_async) actions_.load_servers_async();
                                        },
                                    .kind = "plain",
                                    .width = 32,
                                    .height = 32,
                                    .radius = 8,
                                    .icon = ui::icon_bitmap("refresh", 60, p.text3),
                                    .icon_size = 15});
    btn_refresh->setAccessibleName(QStringLiteral("Обновить список серверов"));
    grid->addWidget(btn_refresh, 0, 3, Qt::AlignRight | Qt::AlignVCenter);
    lbl_server_hint = make_label(selector, QStringLiteral("Загрузка серверов…"), 10, false, p.text3);
    grid->addWidget(lbl_server_hint, 1, 0, 1, 4);
    v->addWidget(selector);

    v->addSpacing(12);
    // The card's column has no side margins, so the line gets a panel of its own to be inset by 20
    // on both sides, level with the selector's contents.
    auto* div_row = make_panel(body, p.surface2);
    column(div_row, 20, 0, 20, 0)->addWidget(ui::divider(div_row, p));
    v->addWidget(div_row);

    gauge = new ui::SpeedDisplay(body, tm_, {880, 172}, QStringLiteral("Мбит/с"), p.surface2);
    // The gauge may grow or shrink in width at a constant height. The explicit minimum of 200 lets
    // a narrow window go below the 880 passed to the constructor.
    gauge->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    gauge->setMinimumWidth(200);
    gauge->setFixedHeight(172);
    v->addWidget(gauge);
    return card;
}

QWidget* TestPage::build_graph(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    ui::Widgets W(tm_);
    ui::AACard* card = W.card(parent, {.radius = 14});
    graph = new ui::SpeedGraph(card->body(), tm_, {880, 88}, 170, p.surface);
    graph->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    graph->setMinimumWidth(200);
    graph->setFixedHeight(88);
    column(card->body(), 0, 0, 0, 0)->addWidget(graph);
    return card;
}

// Builds the four figures from one table, whose keys become the keys of metric_labels and
// metric_units. They have to match METRIC_KEYS in the header: operator[] on a map with an unknown
// key adds a null pointer rather than reporting the slip.
QWidget* TestPage::build_metrics(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    auto* line = make_panel(parent, p.bg);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const struct {
        const char* key;
        const char* caption;
        const char* unit;
    } metrics[] = {
        {"ping", "ПИНГ", "мс"}, {"jitter", "ДЖИТТЕР", "мс"}, {"dl", "ЗАГРУЗКА", "Мбит/с"}, {"ul", "ОТДАЧА", "Мбит/с"}};
    bool first = true;
    for (const auto& m : metrics) {
        // The line goes before each column but the first, so four figures get three separators and
        // none at the outer edges.
        if (!first) {
            auto* sep_host = make_panel(line, p.bg);
            sep_host->setFixedWidth(1);
            auto* sv = column(sep_host, 0, 2, 0, 2);
            sv->addWidget(make_panel(sep_host, p.border_soft));
            row->addWidget(sep_host);
        }
        first = false;
        auto* col = make_panel(line, p.bg);
        // Equal shares of the line whatever the figures' widths.
        col->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto* cv = column(col, 20, 0, 20, 0);
        cv->addWidget(make_label(col, QString::fromUtf8(m.caption), 10, false, p.text3));
        auto* value_row = new QHBoxLayout;
        value_row->setSpacing(0);
        auto* value = new FitLabel(QStringLiteral("—"), col);
        value->setFont(ui::f(30, true));
        set_label_color(value, p.text);
        // The leading space is the gap between figure and unit, as value_row has no spacing.
        QLabel* unit = make_label(col, QStringLiteral(" ") + QString::fromUtf8(m.unit), 13, false, p.text2);
        // Set lower than the value's top so it sits near the value's baseline.
        unit->setContentsMargins(0, 10, 0, 0);
        unit->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        value_row->addWidget(value, 0, Qt::AlignTop);
        value_row->addWidget(unit, 0, Qt::AlignTop);
        value_row->addStretch(1);
        cv->addLayout(value_row);
        // The "dl" entry, for example, ends up as a dash in metric_labels and as "Мбит/с" in
        // metric_units, so a figure can be rewritten without touching its unit.
        metric_labels[m.key] = value;
        metric_units[m.key] = unit;
        row->addWidget(col, 1);
    }
    return line;
}

QWidget* TestPage::build_actions(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    auto* line = make_panel(parent, p.bg);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    btn_start = new ui::AAButton(line, tm_,
                                 {.text = QStringLiteral("Начать тест"),
                                  .command =
                                      [this] {
                                          if (actions_.start_test) actions_.start_test();
                                      },
                                  .kind = "primary",
                                  .width = 220,
                                  .height = 46,
                                  .radius = 9,
                                  .font_size = 14,
                                  .bold = true});
    row->addWidget(btn_start);
    row->addSpacing(18);
    lbl_status = make_label(line, QStringLiteral("Готов к запуску"), 12, false, p.text2);
    row->addWidget(lbl_status);

    // The gap of 12 before the stop button is a margin of this slot, so hiding the slot removes
    // both. Hiding the button alone would leave the empty slot in the row.
    cancel_slot_ = make_panel(line, p.bg);
    auto* cs = new QHBoxLayout(cancel_slot_);
    cs->setContentsMargins(12, 0, 0, 0);
    btn_cancel = new ui::AAButton(cancel_slot_, tm_,
                                  {.text = QStringLiteral("Остановить"),
                                   .command =
                                       [this] {
                                           if (actions_.cancel_test) actions_.cancel_test();
                                       },
                                   .kind = "ghost",
                                   .width = 132,
                                   .height = 46,
                                   .radius = 9,
                                   .font_size = 12,
                                   .bold = false});
    cs->addWidget(btn_cancel);
    row->addWidget(cancel_slot_);
    cancel_slot_->hide();
    row->addStretch(1);
    return line;
}

QWidget* TestPage::build_last(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    ui::Widgets W(tm_);
    ui::AACard* card = W.card(parent, {.radius = 14});
    QWidget* body = card->body();
    auto* v = column(body, 20, 16, 20, 0);
    auto* head = new QHBoxLayout;
    head->addWidget(make_label(body, QStringLiteral("Последний замер"), 12, true, p.text));
    head->addStretch(1);
    lbl_last_state = make_label(body, QStringLiteral("нет данных"), 11, false, p.text2);
    head->addWidget(lbl_last_state);
    v->addLayout(head);
    v->addSpacing(5);
    lbl_last_time = make_label(body, QStringLiteral("—"), 11, false, p.text3);
    // The address family shares the time's line, so the card keeps its height.
    lbl_last_family = make_label(body, QString(), 11, false, p.text3);
    auto* when = new QHBoxLayout;
    when->addWidget(lbl_last_time);
    when->addStretch(1);
    when->addWidget(lbl_last_family);
    v->addLayout(when);
    v->addSpacing(2);
    lbl_last_values = make_label(body, QStringLiteral("—"), 17, true, p.text);
    v->addWidget(lbl_last_values);
    // The bottom inset is a fixed strip holding the loaded-latency line, so filling that line moves nothing.
    auto* foot = new QWidget(body);
    foot->setFixedHeight(18);
    lbl_last_loaded = make_label(foot, QString(), 10, false, p.text3);
    column(foot, 0, 0, 0, 0)->addWidget(lbl_last_loaded, 0, Qt::AlignTop);
    v->addWidget(foot);
    return card;
}

QWidget* TestPage::build_bottom(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    auto* line = make_panel(parent, p.bg);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    lbl_sponsor = make_label(line, QString(), 10, false, p.text3);
    lbl_conn = make_label(line, QStringLiteral("●  Онлайн"), 10, false, p.success);
    row->addWidget(lbl_sponsor);
    // Holds the connection label at the right edge even while the sponsor text is empty.
    row->addStretch(1);
    row->addWidget(lbl_conn);
    return line;
}

void TestPage::show_cancel(bool shown) {
    cancel_slot_->setVisible(shown);
}

bool TestPage::cancel_shown() const {
    // isHidden() reads the slot's own flag. isVisible() would also be false whenever the page or
    // the window is not on screen, and so deny a stop button that is merely out of view.
    return !cancel_slot_->isHidden();
}

// Without a colour the label keeps the one it had: after a red message, a call with text alone is
// red as well.
void TestPage::set_status(const QString& text, const std::optional<ui::Color>& color) {
    ui::set_live_text(lbl_status, text);
    if (color) set_label_color(lbl_status, *color);
}

void TestPage::set_status_color(const ui::Color& color) {
    set_label_color(lbl_status, color);
}

// Reads the colour back from the label, so there is no second copy to keep in step with the two
// setters above.
ui::Color TestPage::status_color() const {
    return label_color(lbl_status);
}

}  // namespace nimbrel::screens
