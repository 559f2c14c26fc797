#include "window_geometry.h"

#include <QGuiApplication>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>

namespace nimbrel::screens {

namespace {

QScreen* screen_of(QWidget* window) {
    QScreen* screen = window ? window->screen() : nullptr;
    return screen ? screen : QGuiApplication::primaryScreen();
}

void fade_step(QPointer<QWidget> window, int n) {
    if (!window) return;
    if (n >= 6) {
        window->setWindowOpacity(1.0);
        return;
    }
    window->setWindowOpacity(0.15 + 0.16 * n);
    QTimer::singleShot(24, window, [window, n] { fade_step(window, n + 1); });
}

}  // namespace

void center_window(QWidget* window, int width, int height) {
    window->resize(width, height);
    QScreen* screen = screen_of(window);
    if (!screen) return;
    const QSize size = screen->size();
    window->move(static_cast<int>((size.width() - width) / 2.0), static_cast<int>((size.height() - height) / 2.6));
}

void center_on_parent(QWidget* window, QWidget* parent, int width, int height) {
    if (!parent) return center_window(window, width, height);
    const QPoint origin = parent->mapToGlobal(QPoint(0, 0));
    // The screen the parent stands on (by its centre), so a dialog over a window on a second monitor stays there.
    QScreen* screen = QGuiApplication::screenAt(origin + QPoint(parent->width() / 2, parent->height() / 2));
    if (!screen) screen = screen_of(parent);
    if (!screen) return center_window(window, width, height);
    int x = origin.x() + std::max(0, (parent->width() - width) / 2);
    int y = origin.y() + std::max(0, (parent->height() - height) / 3);
    const QRect area = screen->availableGeometry();
    // The lower limit wins when the range is empty.
    x = std::max(area.left() + 10, std::min(x, area.left() + area.width() - width - 10));
    y = std::max(area.top() + 10, std::min(y, area.top() + area.height() - height - 40));
    window->resize(width, height);
    window->move(x, y);
}

void restore_window(QWidget* window) {
    if (!window) return;
    // showNormal() would also drop the maximised state the window was hidden in.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

void start_fade_in(QWidget* window, int delay_ms) {
    window->setWindowOpacity(0.0);
    QPointer<QWidget> guarded(window);
    QTimer::singleShot(delay_ms, window, [guarded] { fade_step(guarded, 0); });
}

}  // namespace nimbrel::screens
