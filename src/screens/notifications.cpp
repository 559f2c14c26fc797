#include "notifications.h"

#include <chrono>

#include "toast.h"

namespace nimbrel::screens {

Notifications::Notifications(QWidget* window, ui::ThemeManager& tm) : window_(window), tm_(tm) {}

void Notifications::toast(const QString& title, const QString& message, const std::string& kind) {
    try {
        _push_notification(title, message, kind);
    } catch (...) {
    }
    try {
        if (window_) new ui::Toast(window_, tm_, title, message, kind);
    } catch (...) {
    }
}

void Notifications::_push_notification(const QString& title, const QString& message, const std::string& kind) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    records_.push_front({title, message, kind, now});
    while (records_.size() > MAX_RECORDS)
        records_.pop_back();
    const bool open = panel_open && panel_open();
    if (!open && show_dot) show_dot(true);
}

}  // namespace nimbrel::screens
