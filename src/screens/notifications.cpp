#include "notifications.h"

#include <QScrollArea>
#include <algorithm>
#include <chrono>

#include "aa_button.h"
#include "notification_panel.h"
#include "scroll_area.h"
#include "shell.h"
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
    // An open panel shows what it showed when it opened; the dot marks only what arrived while it was closed.
    if (panel_) return;
    if (Shell* s = shell ? shell() : nullptr) s->show_bell_dot(true);
}

NotificationPanel* Notifications::panel() const {
    return panel_.data();
}

void Notifications::toggle_notifications() {
    if (panel_) {
        close_notifications();
        return;
    }
    Shell* s = shell ? shell() : nullptr;
    // The shell fills the window, so its coordinates are the window's; the panel goes with the shell it sits on.
    QWidget* host = s ? static_cast<QWidget*>(s) : window_.data();
    if (!host) return;
    int x = FALLBACK_X;
    int y = FALLBACK_Y;
    if (s && s->btn_bell) {
        const QRect bell(s->btn_bell->mapTo(host, QPoint(0, 0)), s->btn_bell->size());
        x = std::max(12, bell.x() + bell.width() - NotificationPanel::WIDTH);
        y = bell.y() + bell.height() + 8;
    }
    auto* panel = new NotificationPanel(host, tm_, records_, [this] { clear_notifications(); });
    panel->move(x, y);
    panel->show();
    panel->raise();
    panel_ = panel;
    if (s) {
        s->_register_popup(
            panel, [this] { close_notifications(); }, s->btn_bell);
        s->add_popup_canvas(panel->list()->canvas());
        s->show_bell_dot(false);
    }
}

void Notifications::close_notifications() {
    if (!panel_) return;
    if (Shell* s = shell ? shell() : nullptr) {
        s->_unregister_popup(panel_);
        s->clear_popup_canvases();
    }
    // "Очистить" closes the panel from inside its own button's handler, so it goes once that handler returns.
    panel_->hide();
    panel_->deleteLater();
    panel_ = nullptr;
}

void Notifications::clear_notifications() {
    records_.clear();
    close_notifications();
    if (Shell* s = shell ? shell() : nullptr) s->show_bell_dot(false);
}

}  // namespace nimbrel::screens
