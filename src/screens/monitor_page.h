// The monitor page: the account, its plan and devices (agent) or measurement count (client) on three cards,
// the averages band, the recent measurements and the foot line. It builds and names its parts; the window
// fetches the overview and fills them.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "palette.h"

class QLabel;
class QVBoxLayout;

namespace nimbrel::ui {
class AAButton;
class ThemeManager;
}  // namespace nimbrel::ui

namespace nimbrel::screens {

class Shell;

struct MonitorPageOptions {
    bool is_agent = true;
    QString display_name;
};

struct MonitorPageActions {
    std::function<void()> refresh_overview;
    std::function<void()> open_history;
};

// One line of the recent list, already in display form.
struct RecentItem {
    QString date;
    QString title;
    QString speeds;
    QString ping;
};

class MonitorPage : public QWidget {
    Q_OBJECT

  public:
    static constexpr size_t RECENT_ROWS = 8;

    MonitorPage(QWidget* host, ui::ThemeManager& tm, Shell& shell, MonitorPageOptions options,
                MonitorPageActions actions);

    // The first RECENT_ROWS items, or the empty-list line when there are none.
    void set_recent(const std::vector<RecentItem>& items);
    void set_status(const QString& text, const ui::Color& color);
    // The rows of the recent list as shown (the empty-list line is not a row); before the first answer the list
    // has neither.
    std::vector<QWidget*> recent_rows() const;
    QLabel* recent_empty() const { return recent_empty_; }

    // "profile", "tariff", "devices" and their "_sub" lines.
    std::map<std::string, QLabel*> mon_labels;
    // "avg_dl", "avg_ul", "avg_ping", "total".
    std::map<std::string, QLabel*> mon_stats;
    QWidget* recent_list = nullptr;
    QLabel* lbl_mon_status = nullptr;
    ui::AAButton* btn_refresh = nullptr;
    ui::AAButton* btn_site = nullptr;

  private:
    QWidget* build_cards(QWidget* parent);
    QWidget* build_stats(QWidget* parent);
    QWidget* build_recent(QWidget* parent, Shell& shell);
    QWidget* build_foot(QWidget* parent);
    QWidget* recent_row(QWidget* parent, const RecentItem& item);

    ui::ThemeManager& tm_;
    MonitorPageOptions o_;
    MonitorPageActions actions_;
    QVBoxLayout* recent_layout_ = nullptr;
    QLabel* recent_empty_ = nullptr;
    std::vector<QWidget*> rows_;
};

}  // namespace nimbrel::screens
