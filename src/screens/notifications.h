// Every message to the user outside a page: recorded in the notification list and shown as a toast.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <deque>
#include <functional>
#include <string>

namespace nimbrel::ui {
class ThemeManager;
}

namespace nimbrel::screens {

struct Notification {
    QString title;
    QString message;
    std::string kind;
    double ts = 0;  // seconds since the epoch
};

class Notifications {
  public:
    static constexpr size_t MAX_RECORDS = 40;

    Notifications(QWidget* window, ui::ThemeManager& tm);

    // Records, then shows a toast; a failure of either step does not stop the other.
    void toast(const QString& title, const QString& message, const std::string& kind = "info");
    void _push_notification(const QString& title, const QString& message, const std::string& kind);

    // Newest first.
    const std::deque<Notification>& notifications() const { return records_; }

    // The shell's unread dot; unset while no header exists.
    std::function<void(bool shown)> show_dot;
    // Whether the bell's panel is open (no dot while it is).
    std::function<bool()> panel_open;

  private:
    QPointer<QWidget> window_;
    ui::ThemeManager& tm_;
    std::deque<Notification> records_;
};

}  // namespace nimbrel::screens
