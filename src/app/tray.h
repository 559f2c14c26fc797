// The notification-area icon that stands in for the hidden window, with its four-item menu.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace nimbrel::app {

struct TrayHooks {
    std::function<void()> start_test;
    // The manual update check.
    std::function<void()> check_updates;
    std::function<void()> quit_app;
};

class Tray : public QObject {
    Q_OBJECT

  public:
    static constexpr int TEST_DELAY_MS = 400;
    static constexpr int UPDATE_DELAY_MS = 300;

    Tray(QWidget* window, TrayHooks hooks);
    ~Tray() override;

    // Whether the desktop has a notification area at all; a test may pretend either way.
    std::function<bool()> available;

    // Hides the window; the icon appears once, however often the window is hidden. Without a notification area
    // the window is minimised to the task bar instead.
    void hide_to_tray();
    // Removes the icon (a failure is ignored).
    void stop();

    void _tray_show();
    void _tray_test();
    void _tray_update();
    void _tray_exit();

    QSystemTrayIcon* tray_icon() const;
    QMenu* menu() const;
    // The pending delayed steps of "Быстрый тест" and "Проверить обновления".
    QTimer* test_timer() const { return test_timer_; }
    QTimer* update_timer() const { return update_timer_; }

  private:
    void create_icon();

    QWidget* window_;
    TrayHooks hooks_;
    QPointer<QSystemTrayIcon> icon_;
    QPointer<QMenu> menu_;
    QTimer* test_timer_;
    QTimer* update_timer_;
};

}  // namespace nimbrel::app
