#include "title_bars.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include "platform/platform.h"

namespace nimbrel::app {

TitleBars::TitleBars(QWidget* main, std::function<bool()> is_dark)
    : QObject(main), main_(main), is_dark_(std::move(is_dark)) {
    paint = [](QWidget* window, bool dark) {
        platform::set_dark_title_bar(reinterpret_cast<void*>(window->winId()), dark);
    };
    // Dialogs are separate native windows that the main window's own call never reaches.
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool TitleBars::owned(const QWidget* window) const {
    for (const QWidget* w = window; w; w = w->parentWidget())
        if (w == main_) return true;
    return false;
}

void TitleBars::apply(QWidget* window) {
    try {
        if (paint) paint(window, is_dark_ && is_dark_());
    } catch (...) {
        // Cosmetic: the system's title bar stays.
    }
}

void TitleBars::apply_all() {
    apply(main_);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != main_ && w->isVisible() && owned(w)) apply(w);
}

bool TitleBars::eventFilter(QObject* watched, QEvent* event) {
    // The native window exists once a window is shown.
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        if (w->isWindow() && w != main_ && owned(w)) apply(w);
    }
    return false;
}

}  // namespace nimbrel::app
