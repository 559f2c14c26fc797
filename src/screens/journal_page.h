// The "Журнал" page: this computer's own measurement history. A chart of the speeds and ping, the range and
// server choosers, the range's averages, the records newest first, and an export of what is shown. The window
// loads the records off the user-interface thread and hands them over; choosing a range or a server only
// filters what was handed over, so it never waits on the file.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "history/record.h"

class QLabel;
class QVBoxLayout;

namespace nimbrel::ui {
class AAButton;
class AASelect;
class HistoryChart;
class ThemeManager;
}  // namespace nimbrel::ui

namespace nimbrel::screens {

class Shell;

struct JournalPageActions {
    // Where to save an export and in which of the offered filters; an empty name when the person cancelled.
    // Empty: the toolkit's save dialog.
    std::function<QString(QWidget* parent, const QStringList& filters, QString* chosen_filter)> choose_file;
    // Unix seconds; empty: the system clock. The ranges count back from here.
    std::function<long long()> now;
};

class JournalPage : public QWidget {
    Q_OBJECT

  public:
    // Rows of the list; the chart and the averages take the whole range.
    static constexpr size_t LIST_ROWS = 200;
    static const QStringList& RANGES();
    static QString all_servers() { return QStringLiteral("Все серверы"); }
    static QString csv_filter() { return QStringLiteral("CSV (*.csv)"); }
    static QString json_filter() { return QStringLiteral("JSON (*.json)"); }
    // The server a record names in the filter: its name, else its address; empty for a run without one.
    static QString server_of(const history::Record& record);

    JournalPage(QWidget* host, ui::ThemeManager& tm, Shell& shell, JournalPageActions actions = {});

    // Oldest first, as the store lists them.
    void set_records(std::vector<history::Record> records);
    void set_status(const QString& text);
    void set_range(const QString& range);
    void set_server(const QString& server);

    // The records of the chosen range and server, oldest first.
    const std::vector<history::Record>& shown() const { return shown_; }
    // Asks for a file and writes `shown()` to it; the status line tells how it went.
    void export_shown();
    // CSV, or JSON when the name ends in ".json" or the JSON filter was chosen. False with `error` set.
    bool write_export(const QString& path, const QString& filter, QString* error) const;

    std::vector<QWidget*> list_rows() const { return rows_; }
    QLabel* list_empty() const { return list_empty_; }

    ui::HistoryChart* chart = nullptr;
    ui::AASelect* range_select = nullptr;
    ui::AASelect* server_select = nullptr;
    ui::AAButton* btn_export = nullptr;
    // "avg_dl", "avg_ul", "avg_ping", "count".
    std::map<std::string, QLabel*> stats;
    QLabel* lbl_status = nullptr;

  private:
    QWidget* build_controls(QWidget* parent);
    QWidget* build_chart(QWidget* parent);
    QWidget* build_stats(QWidget* parent);
    QWidget* build_list(QWidget* parent, Shell& shell);
    QWidget* list_row(QWidget* parent, const history::Record& record);
    void apply_filter();
    void fill_stats();
    void fill_list();
    std::optional<long long> range_start() const;

    ui::ThemeManager& tm_;
    JournalPageActions actions_;
    std::vector<history::Record> records_;
    std::vector<history::Record> shown_;
    bool loaded_ = false;
    QVBoxLayout* list_layout_ = nullptr;
    QWidget* list_inner_ = nullptr;
    QLabel* list_empty_ = nullptr;
    std::vector<QWidget*> rows_;
};

}  // namespace nimbrel::screens
