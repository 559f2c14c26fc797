#include "tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "tray_image.h"
#include "window_geometry.h"

namespace nimbrel::app {

Tray::Tray(QWidget* window, TrayHooks hooks)
    : QObject(window),
      window_(window),
      hooks_(std::move(hooks)),
      test_timer_(new QTimer(this)),
      update_timer_(new QTimer(this)) {
    available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    test_timer_->setSingleShot(true);
    test_timer_->setInterval(TEST_DELAY_MS);
    connect(test_timer_, &QTimer::timeout, this, [this] {
        if (hooks_.start_test) hooks_.start_test();
    });
    update_timer_->setSingleShot(true);
    update_timer_->setInterval(UPDATE_DELAY_MS);
    connect(update_timer_, &QTimer::timeout, this, [this] {
        if (hooks_.check_updates) hooks_.check_updates();
    });
}

Tray::~Tray() {
    delete icon_.data();
    delete menu_.data();
}

QSystemTrayIcon* Tray::tray_icon() const {
    return icon_.data();
}

QMenu* Tray::menu() const {
    return menu_.data();
}

void Tray::hide_to_tray() {
    // Without a notification area nothing would stand in for a hidden window: it goes to the task bar instead.
    // Asked each time, so a tray that appears later is used as usual.
    if (!available()) {
        window_->showMinimized();
        return;
    }
    window_->hide();
    if (icon_) return;
    try {
        create_icon();
    } catch (...) {
        // The window stays hidden without an icon; a second start brings it back here too.
    }
}

void Tray::create_icon() {
    auto* menu = new QMenu;
    // The menu's actions run on the interface thread like everything else here, but they only stop the icon and
    // schedule their work, so no action re-enters the window from inside the tray's own signal handling.
    QAction* open = menu->addAction(QStringLiteral("Открыть"), this, [this] { _tray_show(); });
    menu->addAction(QStringLiteral("Быстрый тест"), this, [this] { _tray_test(); });
    menu->addAction(QStringLiteral("Проверить обновления"), this, [this] { _tray_update(); });
    menu->addAction(QStringLiteral("Выход"), this, [this] { _tray_exit(); });
    menu->setDefaultAction(open);

    auto* icon = new QSystemTrayIcon(this);
    icon->setObjectName(QStringLiteral("NimbrelAgent"));
    icon->setToolTip(QStringLiteral("Nimbrel Agent"));
    const QImage image = screens::make_tray_image(64);
    if (!image.isNull()) icon->setIcon(QIcon(QPixmap::fromImage(image)));
    icon->setContextMenu(menu);
    connect(icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) _tray_show();
    });
    icon_ = icon;
    menu_ = menu;
    icon->show();
}

void Tray::stop() {
    try {
        if (icon_) {
            icon_->hide();
            // Deferred: this may run inside the icon's own activation or its menu's action.
            icon_->deleteLater();
        }
        if (menu_) menu_->deleteLater();
    } catch (...) {
    }
    icon_ = nullptr;
    menu_ = nullptr;
}

void Tray::_tray_show() {
    stop();
    QMetaObject::invokeMethod(
        window_, [w = window_] { screens::restore_window(w); }, Qt::QueuedConnection);
}

void Tray::_tray_test() {
    _tray_show();
    test_timer_->start();
}

void Tray::_tray_update() {
    _tray_show();
    update_timer_->start();
}

void Tray::_tray_exit() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (hooks_.quit_app) hooks_.quit_app();
        },
        Qt::QueuedConnection);
}

}  // namespace nimbrel::app
