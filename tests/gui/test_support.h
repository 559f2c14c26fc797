/*
 * Lets the tests drive widgets without a real pointer or clock. Timers expire on demand, and
 * enter, leave and mouse events are delivered synchronously, so their effect can be checked on the
 * next line. The colour helpers then read and compare pixels of an image.
 */
#pragma once

#include <QApplication>
#include <QColor>
#include <QEnterEvent>
#include <QImage>
#include <QMetaObject>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <string>

namespace nimbrel::ui::testing {

// Fires a pending single-shot timer now, as its expiry would, so schedules are checked without waiting.
inline bool fire(QTimer* timer) {
    if (!timer || !timer->isActive()) return false;
    // Stopped first, as an expired single-shot timer already is when its slots run, so a slot may
    // start it again.
    timer->stop();
    return QMetaObject::invokeMethod(timer, "timeout");
}

inline QColor pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

inline bool near(const QColor& got, const std::string& want, int tolerance = 2) {
    const QColor w(QString::fromStdString(want));
    return std::abs(got.red() - w.red()) <= tolerance && std::abs(got.green() - w.green()) <= tolerance &&
           std::abs(got.blue() - w.blue()) <= tolerance;
}

inline void send_enter(QWidget* w, QPointF at = {4, 4}) {
    QEnterEvent e(at, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &e);
}

inline void send_leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

inline void send_mouse(QWidget* w, QEvent::Type type, QPointF at = {4, 4}) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    // The held buttons describe the state after the event: none on a release, the left one during
    // a drag.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, at, w->mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

}  // namespace nimbrel::ui::testing
