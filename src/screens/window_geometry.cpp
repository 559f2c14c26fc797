#include "window_geometry.h"

#include <QGuiApplication>
#include <QPointer>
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
    QScreen* screen = screen_of(parent);
    if (!parent || !screen) return center_window(window, width, height);
    const QPoint origin = parent->mapToGlobal(QPoint(0, 0));
    int x = origin.x() + std::max(0, (parent->width() - width) / 2);
    int y = origin.y() + std::max(0, (parent->height() - height) / 3);
    const QSize s = screen->size();
    // The lower limit wins when the range is empty.
    x = std::max(10, std::min(x, s.width() - width - 10));
    y = std::max(10, std::min(y, s.height() - height - 40));
    window->resize(width, height);
    window->move(x, y);
}

void start_fade_in(QWidget* window, int delay_ms) {
    window->setWindowOpacity(0.0);
    QPointer<QWidget> guarded(window);
    QTimer::singleShot(delay_ms, window, [guarded] { fade_step(guarded, 0); });
}

}  // namespace nimbrel::screens
