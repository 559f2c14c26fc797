/*
 * Builds the monitor page once, in the constructor, as a column of cards, averages, recent list
 * and foot line. The builders keep pointers to the labels and buttons that change later: those of
 * the cards go into a map by key, others into plain members. After that the page changes through
 * `set_recent` and `set_status`, or through callers writing to the labels directly. It fetches
 * nothing itself: the two buttons only call the functions passed in `actions`.
 */
#include "monitor_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "aa_button.h"
#include "aa_card.h"
#include "labels.h"
#include "scroll_area.h"
#include "shell.h"
#include "stats_band.h"
#include "theme_manager.h"
#include "widgets.h"

namespace nimbrel::screens {

// `options` and `actions` are moved from in the initializer list, so the body and the builders
// must read `o_` and `actions_` instead. `shell` is needed only while the list is built and is not
// kept.
MonitorPage::MonitorPage(QWidget* host, ui::ThemeManager& tm, Shell& shell, MonitorPageOptions options,
                         MonitorPageActions actions)
    : QWidget(host), tm_(tm), o_(std::move(options)), actions_(std::move(actions)) {
    paint_panel(this, tm_.palette().bg);
    auto* v = column(this, 0, 0, 0, 0);
    v->addWidget(build_cards(this));
    v->addSpacing(12);
    v->addWidget(build_stats(this));
    v->addSpacing(12);
    // The stretch of 1 gives the recent list the spare height; the other parts have no stretch.
    v->addWidget(build_recent(this, shell), 1);
    v->addSpacing(10);
    v->addWidget(build_foot(this));
    // The list stays blank until the first answer: "no measurements" is only said once an answer had none.
}

// The third card keeps the key "devices" in both modes and only its caption depends on `is_agent`,
// so code that fills it uses the same key for a client's measurement count.
QWidget* MonitorPage::build_cards(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    auto* line = make_panel(parent, p.bg);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const struct {
        const char* key;
        QString caption;
        QString value;
        ui::Color color;
    } cards[] = {
        {"profile", QStringLiteral("ПРОФИЛЬ"), o_.display_name, p.text},
        {"tariff", QStringLiteral("ТАРИФ"), QStringLiteral("—"), p.accent},
        {"devices", o_.is_agent ? QStringLiteral("УСТРОЙСТВА") : QStringLiteral("ВСЕГО ЗАМЕРОВ"), QStringLiteral("—"),
         p.success},
    };
    ui::Widgets W(tm_);
    for (const auto& c : cards) {
        ui::AACard* card = W.card(line, {.radius = 12, .bg = p.bg});
        // Equal shares of the line whatever the values' widths.
        card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // Content belongs in the card's `body()`, not in the card itself; the labels are created
        // with that body as their parent.
        QWidget* body = card->body();
        auto* cv = column(body, 18, 15, 18, 15);
        cv->addWidget(make_label(body, c.caption, 10, true, p.muted));
        cv->addSpacing(4);
        QLabel* value = make_label(body, c.value, 16, true, c.color);
        cv->addWidget(value);
        cv->addSpacing(2);
        QLabel* sub = make_label(body, QString(), 10, false, p.muted);
        // An empty sub-line keeps its height, so the three cards stay level before the first record.
        sub->setMinimumHeight(sub->sizeHint().height());
        cv->addWidget(sub);
        // Two entries per card: the tariff card, for example, is reached as "tariff" for the value
        // and "tariff_sub" for the line under it.
        mon_labels[c.key] = value;
        mon_labels[std::string(c.key) + "_sub"] = sub;
        row->addWidget(card, 1);
    }
    return line;
}

QWidget* MonitorPage::build_stats(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    return stats_band(parent, tm_,
                      {{"avg_dl", QStringLiteral("СР. ЗАГРУЗКА"), p.accent},
                       {"avg_ul", QStringLiteral("СР. ОТДАЧА"), p.purple},
                       {"avg_ping", QStringLiteral("СР. PING"), p.success},
                       {"total", QStringLiteral("ЗАМЕРОВ"), p.warning}},
                      {}, mon_stats);
}

QWidget* MonitorPage::build_recent(QWidget* parent, Shell& shell) {
    const ui::Palette& p = tm_.palette();
    ui::Widgets W(tm_);
    ui::AACard* card = W.card(parent, {.radius = 12, .bg = p.bg});
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    QWidget* body = card->body();
    auto* v = column(body, 18, 16, 18, 12);
    auto* head = new QHBoxLayout;
    head->setContentsMargins(0, 0, 0, 0);
    head->addWidget(make_label(body, QStringLiteral("Последние замеры"), 13, true, p.text));
    head->addStretch(1);
    btn_refresh = new ui::AAButton(body, tm_,
                                   {.text = QStringLiteral("Обновить"),
                                    .command =
                                        [this] {
                                            // Calling an empty `std::function` throws
                                            // `std::bad_function_call`, so an action left unset
                                            // makes the click do nothing.
                                            if (actions_.refresh_overview) actions_.refresh_overview();
                                        },
                                    .kind = "soft",
                                    .width = 104,
                                    .height = 32,
                                    .radius = 9,
                                    .font_size = 10,
                                    .bold = false});
    head->addWidget(btn_refresh);
    v->addLayout(head);
    v->addSpacing(8);
    // Not remembered across page switches: the list is fetched again on every visit.
    ScrollArea* area = shell._scroll_area(body, p.surface);
    v->addWidget(area, 1);
    recent_list = area->inner();
    recent_layout_ = column(recent_list, 0, 0, 0, 0);
    // `set_recent` relies on this stretch being the last item of the layout at all times. It also
    // holds a short list at the top of the area.
    recent_layout_->addStretch(1);
    return card;
}

QWidget* MonitorPage::build_foot(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    auto* line = make_panel(parent, p.bg);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    lbl_mon_status = make_label(line, QString(), 10, false, p.text3);
    // The status text takes the free width, which keeps the button at the right edge even while
    // the text is empty.
    row->addWidget(lbl_mon_status, 1);
    btn_site = new ui::AAButton(line, tm_,
                                {.text = QStringLiteral("Открыть историю на сайте"),
                                 .command =
                                     [this] {
                                         if (actions_.open_history) actions_.open_history();
                                     },
                                 .kind = "ghost",
                                 .height = 36,
                                 .radius = 10,
                                 .font_size = 10,
                                 .bold = false});
    row->addWidget(btn_site);
    return line;
}

// Only builds the row; placing it in the layout and recording it in `rows_` is left to
// `set_recent`.
QWidget* MonitorPage::recent_row(QWidget* parent, const RecentItem& item) {
    const ui::Palette& p = tm_.palette();
    auto* row = make_panel(parent, p.surface2);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(12, 9, 12, 9);
    h->setSpacing(24);
    auto* left = new QVBoxLayout;
    left->setSpacing(0);
    left->addWidget(make_label(row, item.date, 9, false, p.muted));
    QLabel* title = make_label(row, item.title, 11, true, p.text);
    // The title's own width is ignored, so a long one cannot widen the row or squeeze the speeds
    // and ping on the right.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    left->addWidget(title);
    h->addLayout(left, 1);
    auto* right = new QVBoxLayout;
    right->setSpacing(0);
    QLabel* speeds = make_label(row, item.speeds, 11, true, p.accent);
    speeds->setAlignment(Qt::AlignRight);
    right->addWidget(speeds);
    QLabel* ping = make_label(row, item.ping, 9, false, p.muted);
    ping->setAlignment(Qt::AlignRight);
    right->addWidget(ping);
    h->addLayout(right);
    return row;
}

// Replaces the whole list, so it can be called again with each new answer. Items are shown in the
// order given, and those past RECENT_ROWS are dropped: of 12 items the first 8 appear.
void MonitorPage::set_recent(const std::vector<RecentItem>& items) {
    // Everything before the closing stretch goes.
    while (recent_layout_->count() > 1) {
        // `takeAt` hands over the layout item but not its widget, so the two are freed separately.
        // Spacings have no widget and only the item goes. `deleteLater` leaves the old rows as
        // children of `recent_list` until the event loop runs.
        QLayoutItem* item = recent_layout_->takeAt(0);
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // These pointers refer to widgets now due for deletion, so they are dropped before anything
    // new is built.
    rows_.clear();
    recent_empty_ = nullptr;
    const ui::Palette& p = tm_.palette();
    if (items.empty()) {
        recent_empty_ =
            make_label(recent_list, QStringLiteral("Пока нет замеров. Запустите первый тест."), 11, false, p.muted);
        recent_empty_->setAlignment(Qt::AlignCenter);
        recent_empty_->setContentsMargins(0, 24, 0, 24);
        recent_layout_->insertWidget(0, recent_empty_);
        return;
    }
    // `at` is the layout index, and three items go in per row. Two rows fill 0 to 5, with the row
    // widgets at 1 and 4, and the stretch moves to 6. Neighbouring rows end up 6 px apart.
    int at = 0;
    for (size_t i = 0; i < items.size() && i < RECENT_ROWS; ++i) {
        QWidget* row = recent_row(recent_list, items[i]);
        // 3 px above and below each row.
        recent_layout_->insertSpacing(at++, 3);
        recent_layout_->insertWidget(at++, row);
        recent_layout_->insertSpacing(at++, 3);
        rows_.push_back(row);
    }
}

void MonitorPage::set_status(const QString& text, const ui::Color& color) {
    lbl_mon_status->setText(text);
    set_label_color(lbl_mon_status, color);
}

// The vector is a copy but the widgets still belong to the page; the pointers are good only until
// the next `set_recent`.
std::vector<QWidget*> MonitorPage::recent_rows() const {
    return rows_;
}

}  // namespace nimbrel::screens
