// Every message to the user outside a page: recorded in the notification list and shown as a toast. The bell
// of the shell opens the list as a popup panel.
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

class NotificationPanel;
class Shell;

struct Notification {
    QString title;
    QString message;
    std::string kind;
    double ts = 0;  // seconds since the epoch; 0 when unknown
};

class Notifications {
  public:
    static constexpr size_t MAX_RECORDS = 40;
    // Where the panel goes when the bell's geometry cannot be read.
    static constexpr int FALLBACK_X = 700;
    static constexpr int FALLBACK_Y = 90;

    Notifications(QWidget* window, ui::ThemeManager& tm);

    // Records, then shows a toast; a failure of either step does not stop the other.
    void toast(const QString& title, const QString& message, const std::string& kind = "info");
    void _push_notification(const QString& title, const QString& message, const std::string& kind);

    void toggle_notifications();
    void close_notifications();
    void clear_notifications();

    // Newest first.
    const std::deque<Notification>& notifications() const { return records_; }
    NotificationPanel* panel() const;

    // The shell while one is shown: it holds the bell, its dot and the popup registry.
    std::function<Shell*()> shell;

  private:
    QPointer<QWidget> window_;
    ui::ThemeManager& tm_;
    std::deque<Notification> records_;
    QPointer<NotificationPanel> panel_;
};

}  // namespace nimbrel::screens
