/*
 * Shows stored measurements as a chart, averages and a list, and exports them to a file.
 * set_records() replaces records_, and apply_filter() derives shown_ from it by the chosen period
 * and server. The chart, the figures, the list and the export all take their data from shown_, so
 * they describe the same selection. A new choice in either select, set_range() and set_server()
 * run that filter again over the records in memory, without loading anything. The constructor has
 * to build every section before the first filter run, because the filter writes into all of them.
 */
#include "journal_page.h"

#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "aa_button.h"
#include "aa_card.h"
#include "aa_select.h"
#include "history/export.h"
#include "history_chart.h"
#include "labels.h"
#include "scroll_area.h"
#include "shell.h"
#include "stats_band.h"
#include "theme_manager.h"
#include "widgets.h"

namespace nimbrel::screens {

namespace {

// In seconds, the unit of a record's time and of the clock read in range_start().
constexpr long long DAY = 24 * 60 * 60;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QString one_decimal(double v) {
    return QString::number(v, 'f', 1);
}

// A missing figure becomes a dash and not 0.0, which would read as a measured zero.
QString figure(const std::optional<double>& v) {
    return v ? one_decimal(*v) : QStringLiteral("—");
}

// Averages only the values that are present: 10, nothing and 20 give 30 / 2 = "15.0", not 10.0.
// With no value at all text() returns a dash, which also keeps the division away from a zero
// count.
struct Mean {
    double sum = 0;
    int count = 0;
    void add(const std::optional<double>& v) {
        if (!v) return;
        sum += *v;
        ++count;
    }
    QString text() const { return count ? one_decimal(sum / count) : QStringLiteral("—"); }
};

}  // namespace

// The order matters: range_start() decides by position in this list, and the first entry is the
// period a new page starts with.
const QStringList& JournalPage::RANGES() {
    static const QStringList ranges = {QStringLiteral("24 часа"), QStringLiteral("7 дней"), QStringLiteral("30 дней"),
                                       QStringLiteral("Всё")};
    return ranges;
}

// Serves both as the text shown and as the key the server filter compares, so records with the
// same name fall under one choice even if their URLs differ. Empty when the record has neither a
// name nor a URL.
QString JournalPage::server_of(const history::Record& record) {
    if (!record.server_name.empty()) return q(record.server_name);
    return q(record.server_url);
}

JournalPage::JournalPage(QWidget* host, ui::ThemeManager& tm, Shell& shell, JournalPageActions actions)
    : QWidget(host), tm_(tm), actions_(std::move(actions)) {
    paint_panel(this, tm_.palette().bg);
    auto* v = column(this, 0, 0, 0, 0);
    v->addWidget(build_controls(this));
    v->addSpacing(12);
    v->addWidget(build_chart(this));
    v->addSpacing(12);
    v->addWidget(build_stats(this));
    v->addSpacing(12);
    // The stretch factor of 1 hands the height left over by the sections above to the list.
    v->addWidget(build_list(this, shell), 1);
    // The list stays blank until the first load: "no measurements" is only said once a load found none.
}

QWidget* JournalPage::build_controls(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    auto* line = make_panel(parent, p.bg);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    ui::Widgets W(tm_);
    // The callback ignores the text it is given, since apply_filter() reads both selects itself.
    range_select = W.select(
        line, RANGES(), [this](const QString&) { apply_filter(); }, 150, RANGES().front(), p.bg);
    range_select->setAccessibleName(QStringLiteral("Период"));
    row->addWidget(range_select);
    // Holds only the "all servers" entry for now; set_records() adds the servers it finds.
    server_select = W.select(
        line, {all_servers()}, [this](const QString&) { apply_filter(); }, 240, all_servers(), p.bg);
    server_select->setAccessibleName(QStringLiteral("Сервер"));
    row->addWidget(server_select);
    row->addStretch(1);
    btn_export = new ui::AAButton(line, tm_,
                                  {.text = QStringLiteral("Экспорт"),
                                   .command = [this] { export_shown(); },
                                   .kind = "soft",
                                   .width = 110,
                                   .height = 36,
                                   .radius = 9,
                                   .font_size = 10,
                                   .bold = false,
                                   .bg = p.bg});
    btn_export->setAccessibleName(QStringLiteral("Экспорт"));
    row->addWidget(btn_export);
    return line;
}

QWidget* JournalPage::build_chart(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    ui::Widgets W(tm_);
    ui::AACard* card = W.card(parent, {.radius = 12, .bg = p.bg});
    QWidget* body = card->body();
    auto* v = column(body, 10, 10, 10, 8);
    chart = new ui::HistoryChart(body, tm_, {620, 210}, p.surface);
    chart->setMinimumHeight(210);
    chart->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    chart->setAccessibleName(QStringLiteral("График замеров"));
    v->addWidget(chart);
    return card;
}

// The keys given here are the ones fill_stats() looks up with at(), so a key has to be renamed in
// both places.
QWidget* JournalPage::build_stats(QWidget* parent) {
    const ui::Palette& p = tm_.palette();
    // Smaller than the monitor page's: the chart above it takes the height.
    return stats_band(parent, tm_,
                      {{"avg_dl", QStringLiteral("СР. ЗАГРУЗКА"), p.accent},
                       {"avg_ul", QStringLiteral("СР. ОТДАЧА"), p.purple},
                       {"avg_ping", QStringLiteral("СР. PING"), p.success},
                       {"count", QStringLiteral("ЗАМЕРОВ"), p.warning}},
                      {.pad_x = 14, .pad_y = 10, .caption_size = 9, .value_size = 15}, stats);
}

QWidget* JournalPage::build_list(QWidget* parent, Shell& shell) {
    const ui::Palette& p = tm_.palette();
    ui::Widgets W(tm_);
    ui::AACard* card = W.card(parent, {.radius = 12, .bg = p.bg});
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    QWidget* body = card->body();
    auto* v = column(body, 18, 14, 18, 10);
    auto* head = new QHBoxLayout;
    head->setContentsMargins(0, 0, 0, 0);
    head->addWidget(make_label(body, QStringLiteral("Замеры"), 13, true, p.text));
    head->addStretch(1);
    lbl_status = make_label(body, QString(), 10, false, p.muted);
    head->addWidget(lbl_status);
    v->addLayout(head);
    v->addSpacing(8);
    ScrollArea* area = shell._scroll_area(body, p.surface);
    area->setMinimumHeight(160);
    v->addWidget(area, 1);
    list_inner_ = area->inner();
    list_layout_ = column(list_inner_, 0, 0, 0, 0);
    // This stretch stays the last item for good: fill_list() inserts in front of it and never
    // removes it, which keeps a short list packed at the top.
    list_layout_->addStretch(1);
    return card;
}

// Builds one entry: time, server and any failure reason on the left, the result on the right. The
// outcomes "ok", "failed" and "cancelled" are told apart by name; any other value is shown as
// skipped.
QWidget* JournalPage::list_row(QWidget* parent, const history::Record& r) {
    const ui::Palette& p = tm_.palette();
    const bool ok = r.outcome == "ok";
    auto* row = make_panel(parent, p.surface2);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(12, 8, 12, 8);
    h->setSpacing(24);
    auto* left = new QVBoxLayout;
    left->setSpacing(0);
    const QString when =
        QDateTime::fromSecsSinceEpoch(r.time).toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
    left->addWidget(make_label(row, when, 9, false, p.muted));
    const QString server = server_of(r);
    QLabel* title = make_label(row, server.isEmpty() ? QStringLiteral("Сервер не выбран") : server, 11, true, p.text);
    // With the width hint ignored, a long server name cannot push the row wider than the list or
    // squeeze out the figures on the right.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    left->addWidget(title);
    const std::string& reason = history::shown_reason(r);
    if (!ok && !reason.empty()) {
        QLabel* why = make_label(row, q(reason), 9, false, p.danger);
        why->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        why->setObjectName(QStringLiteral("reason"));
        left->addWidget(why);
    }
    h->addLayout(left, 1);
    auto* right = new QVBoxLayout;
    right->setSpacing(0);
    QString speeds, ping;
    ui::Color color = p.accent;
    if (r.outcome == "failed") {
        speeds = QStringLiteral("Не выполнен");
        color = p.danger;
    } else if (r.outcome == "cancelled") {
        speeds = QStringLiteral("Отменён");
        color = p.muted;
    } else if (!ok) {
        speeds = QStringLiteral("Пропущен");
        color = p.muted;
    } else {
        // Either figure may be missing even in a successful record; 93.5 down with no upload reads
        // "↓ 93.5    ↑ —".
        speeds = QStringLiteral("↓ %1    ↑ %2").arg(figure(r.download_mbps), figure(r.upload_mbps));
        ping = QStringLiteral("ping %1 мс").arg(figure(r.ping_ms));
    }
    QLabel* speed_label = make_label(row, speeds, 11, true, color);
    speed_label->setObjectName(QStringLiteral("figures"));
    speed_label->setAlignment(Qt::AlignRight);
    right->addWidget(speed_label);
    // Only a successful record has filled in the ping text, so the other outcomes get a single
    // line here.
    if (!ping.isEmpty()) {
        QLabel* ping_label = make_label(row, ping, 9, false, p.muted);
        ping_label->setAlignment(Qt::AlignRight);
        right->addWidget(ping_label);
    }
    h->addLayout(right);
    // One line for a screen reader walking the list.
    row->setAccessibleName(when + QStringLiteral(", ") + title->text() + QStringLiteral(", ") + speeds +
                           (ok ? QStringLiteral(", ") + ping : QStringLiteral(", ") + q(reason)));
    return row;
}

void JournalPage::set_records(std::vector<history::Record> records) {
    records_ = std::move(records);
    // Has to be set before apply_filter() below, as fill_list() leaves the list blank until then.
    loaded_ = true;
    // The servers seen, in the order of their names; the current choice stays while it is still seen.
    std::set<QString> seen;
    // The set drops duplicates and sorts. Records without a server add no choice of their own and
    // appear only under "all servers".
    for (const history::Record& r : records_) {
        const QString s = server_of(r);
        if (!s.isEmpty()) seen.insert(s);
    }
    QStringList servers{all_servers()};
    for (const QString& s : seen)
        servers << s;
    server_select->set_values(servers);
    apply_filter();
}

void JournalPage::set_status(const QString& text) {
    lbl_status->setText(text);
}

void JournalPage::set_range(const QString& range) {
    range_select->set(range);
    apply_filter();
}

void JournalPage::set_server(const QString& server) {
    server_select->set(server);
    apply_filter();
}

// The earliest time to show, or nothing for no limit. The window is counted back from this moment,
// not from midnight: with now at 1,000,000 the seven-day choice starts at 1,000,000 - 604,800 =
// 395,200. The last entry, and a text that is not in RANGES() (index -1), both end up without a
// limit.
std::optional<long long> JournalPage::range_start() const {
    // The owner may supply its own clock; it has to return seconds since the epoch.
    const long long now = actions_.now ? actions_.now() : QDateTime::currentSecsSinceEpoch();
    const qsizetype at = RANGES().indexOf(range_select->get());
    if (at == 0) return now - DAY;
    if (at == 1) return now - 7 * DAY;
    if (at == 2) return now - 30 * DAY;
    return std::nullopt;
}

void JournalPage::apply_filter() {
    const std::optional<long long> since = range_start();
    const QString server = server_select->get();
    const bool any_server = server == all_servers();
    // Rebuilt from records_ each time, which itself stays untouched, so a wider choice brings
    // hidden records back. Their order is kept.
    shown_.clear();
    for (const history::Record& r : records_) {
        // A record exactly at the start of the period is still included.
        if (since && r.time < *since) continue;
        if (!any_server && server_of(r) != server) continue;
        shown_.push_back(r);
    }
    // The chart gets successful measurements only, while the list and the count keep the other
    // outcomes too.
    std::vector<ui::ChartPoint> points;
    points.reserve(shown_.size());
    for (const history::Record& r : shown_)
        if (r.outcome == "ok") points.push_back({r.time, r.download_mbps, r.upload_mbps, r.ping_ms});
    chart->set_points(std::move(points));
    fill_stats();
    fill_list();
}

// The averages cover successful records, the count covers everything shown: downloads of 80 and
// 100 plus one failed run give an average of 90.0 and a count of 3.
void JournalPage::fill_stats() {
    Mean dl, ul, ping;
    for (const history::Record& r : shown_) {
        if (r.outcome != "ok") continue;
        dl.add(r.download_mbps);
        ul.add(r.upload_mbps);
        ping.add(r.ping_ms);
    }
    stats.at("avg_dl")->setText(dl.text());
    stats.at("avg_ul")->setText(ul.text());
    stats.at("avg_ping")->setText(ping.text());
    stats.at("count")->setText(QString::number(shown_.size()));
}

void JournalPage::fill_list() {
    // Everything before the closing stretch goes.
    while (list_layout_->count() > 1) {
        // takeAt() hands over the layout item but not its widget, so each is disposed of
        // separately; spacers have no widget. deleteLater() puts off the widget's end until
        // control is back in the event loop.
        QLayoutItem* item = list_layout_->takeAt(0);
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // These pointers refer to widgets now due for deletion, so they are reset before any of the
    // returns below. The row limit further down also counts by rows_.
    rows_.clear();
    list_empty_ = nullptr;
    if (!loaded_) return;
    const ui::Palette& p = tm_.palette();
    if (shown_.empty()) {
        // Tells a journal with no records at all from a filter that matches none of them.
        const QString text = records_.empty() ? QStringLiteral("Замеров пока нет. Запустите первый тест.")
                                              : QStringLiteral("За этот период замеров нет.");
        list_empty_ = make_label(list_inner_, text, 11, false, p.muted);
        list_empty_->setAlignment(Qt::AlignCenter);
        list_empty_->setContentsMargins(0, 24, 0, 24);
        list_layout_->insertWidget(0, list_empty_);
        // Added to a page already on screen: shown now, not at the layout's next turn.
        list_empty_->show();
        return;
    }
    int at = 0;
    // Walks backwards, so the record that came last in set_records() is at the top; the "latest"
    // in the note below relies on records arriving oldest first.
    for (auto it = shown_.rbegin(); it != shown_.rend() && rows_.size() < LIST_ROWS; ++it) {
        QWidget* row = list_row(list_inner_, *it);
        // Each row takes three layout places, so rows sit at 1, 4, 7 and so on, with 3 + 3 = 6 px
        // between neighbours. After the loop `at` points just before the closing stretch, where
        // the note goes.
        list_layout_->insertSpacing(at++, 3);
        list_layout_->insertWidget(at++, row);
        list_layout_->insertSpacing(at++, 3);
        rows_.push_back(row);
        row->show();
    }
    if (shown_.size() > LIST_ROWS) {
        QLabel* more = make_label(
            list_inner_,
            QStringLiteral("Показаны последние %1 из %2; остальные есть в экспорте.").arg(LIST_ROWS).arg(shown_.size()),
            9, false, p.muted);
        more->setAlignment(Qt::AlignCenter);
        more->setContentsMargins(0, 8, 0, 8);
        list_layout_->insertWidget(at, more);
        more->show();
    }
}

// The file name's extension outweighs the chosen filter: "a.JSON" is written as JSON under either
// filter and "a.csv" as CSV, while a plain "a" follows the filter. The path itself is used as
// given, with no extension added.
bool JournalPage::write_export(const QString& path, const QString& filter, QString* error) const {
    const bool json = path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive) ||
                      (filter == json_filter() && !path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive));
    // Exports all of shown_, including the records beyond the list's row limit.
    const std::string text = json ? history::to_json(shown_).dump(2) + "\n" : history::to_csv(shown_);
    QFile file(path);
    // Opened without text mode, so the bytes are written unchanged, line breaks included. Writing
    // fewer bytes than asked counts as a failure, just like a failed open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

void JournalPage::export_shown() {
    const QStringList filters{csv_filter(), json_filter()};
    // Goes in as the preselected format and comes back as the user's pick, which write_export()
    // needs for a name without a known extension.
    QString filter = csv_filter();
    QString path;
    if (actions_.choose_file) {
        path = actions_.choose_file(this, filters, &filter);
    } else {
        path =
            QFileDialog::getSaveFileName(this, QStringLiteral("Экспорт замеров"), QStringLiteral("nimbrel-history.csv"),
                                         filters.join(QStringLiteral(";;")), &filter);
    }
    // An empty path means the choice was cancelled; the status line keeps its text.
    if (path.isEmpty()) return;
    QString error;
    if (write_export(path, filter, &error))
        set_status(QStringLiteral("Сохранено замеров: %1").arg(shown_.size()));
    else
        set_status(QStringLiteral("Не удалось сохранить: ") + error);
}

}  // namespace nimbrel::screens
