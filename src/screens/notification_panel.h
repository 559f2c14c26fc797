// The bell's popup: a snapshot of the newest notifications, taken when it opens.
#pragma once

#include <QFrame>
#include <deque>
#include <functional>
#include <vector>

#include "notifications.h"

class QLabel;

namespace nimbrel::ui {
class AAButton;
class ThemeManager;
}  // namespace nimbrel::ui

namespace nimbrel::screens {

class ScrollArea;

class NotificationPanel : public QFrame {
    Q_OBJECT

  public:
    static constexpr int WIDTH = 348;
    static constexpr int HEIGHT = 380;
    static constexpr size_t MAX_ROWS = 20;

    struct Row {
        QWidget* frame = nullptr;
        QWidget* stripe = nullptr;
        QLabel* title = nullptr;
        QLabel* message = nullptr;
        QLabel* time = nullptr;  // null when the time could not be formatted
    };

    NotificationPanel(QWidget* parent, ui::ThemeManager& tm, const std::deque<Notification>& records,
                      std::function<void()> clear);

    static Row _notification_row(QWidget* parent, ui::ThemeManager& tm, const Notification& record);

    const std::vector<Row>& rows() const { return rows_; }
    ScrollArea* list() const { return list_; }
    QLabel* empty_text() const { return empty_; }
    ui::AAButton* btn_clear() const { return clear_; }

  private:
    std::vector<Row> rows_;
    ScrollArea* list_ = nullptr;
    QLabel* empty_ = nullptr;
    ui::AAButton* clear_ = nullptr;
};

}  // namespace nimbrel::screens
