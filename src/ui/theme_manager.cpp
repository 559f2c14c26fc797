/*
 * Holds the current palette and tells subscribers when it changes. A switch runs in a fixed order:
 * replace `palette_`, update the application's palette, then run the callbacks, so a callback
 * already finds the new colours in both places. A palette is built when it is first needed and
 * reused afterwards. Entries are held by shared pointers, so a running notification and
 * `unsubscribe` see the same `active` flag.
 */
#include "theme_manager.h"

#include <QApplication>
#include <QPalette>
#include <algorithm>

#include "color.h"

namespace nimbrel::ui {

ThemeManager::ThemeManager(bool dark) {
    palette_ = dark ? (dark_ = std::make_shared<Palette>(true)) : (light_ = std::make_shared<Palette>(false));
}

ThemeManager::SubscriptionId ThemeManager::subscribe(Callback callback) {
    const SubscriptionId id = next_id_++;
    subscribers_.push_back(std::make_shared<Entry>(Entry{id, std::move(callback)}));
    return id;
}

void ThemeManager::unsubscribe(SubscriptionId id) {
    auto it = std::find_if(subscribers_.begin(), subscribers_.end(), [id](const auto& e) { return e->id == id; });
    if (it == subscribers_.end()) return;
    // A subscriber removed during a notification must not be called later in that same round: its owner is
    // usually being destroyed.
    (*it)->active = false;
    subscribers_.erase(it);
}

void ThemeManager::set_dark(bool dark) {
    if (palette_->is_dark == dark) return;
    auto& slot = dark ? dark_ : light_;
    if (!slot) slot = std::make_shared<Palette>(dark);
    palette_ = slot;
    apply_appearance();

    // Copying the pointers lets callbacks subscribe or unsubscribe without disturbing this loop;
    // an entry added meanwhile is first called on a later switch. `current` gives the whole round
    // one palette, even if a callback switches again.
    const auto snapshot = subscribers_;
    const auto current = palette_;
    for (const auto& entry : snapshot) {
        if (!entry->active) continue;
        try {
            entry->callback(*current);
        } catch (...) {
        }
    }
}

void ThemeManager::apply_appearance() const {
    // Without a QApplication there are no widgets to colour, so the palette switch goes ahead and
    // nothing is pushed to the toolkit.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    const Palette& p = *palette_;
    QPalette q;
    q.setColor(QPalette::Window, qcolor(p.bg));
    q.setColor(QPalette::WindowText, qcolor(p.text));
    q.setColor(QPalette::Base, qcolor(p.surface2));
    q.setColor(QPalette::AlternateBase, qcolor(p.surface3));
    q.setColor(QPalette::Text, qcolor(p.text));
    q.setColor(QPalette::PlaceholderText, qcolor(p.muted));
    q.setColor(QPalette::Button, qcolor(p.surface2));
    q.setColor(QPalette::ButtonText, qcolor(p.text));
    q.setColor(QPalette::Highlight, qcolor(p.accent));
    q.setColor(QPalette::HighlightedText, qcolor(p.on_accent));
    q.setColor(QPalette::ToolTipBase, qcolor(p.surface));
    q.setColor(QPalette::ToolTipText, qcolor(p.text));
    q.setColor(QPalette::Link, qcolor(p.accent));
    q.setColor(QPalette::Mid, qcolor(p.border));
    q.setColor(QPalette::Dark, qcolor(p.border));
    q.setColor(QPalette::Light, qcolor(p.surface3));
    // The calls above set a role for all colour groups at once, so the disabled colours have to
    // come after them or they would be overwritten.
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        q.setColor(QPalette::Disabled, role, qcolor(p.muted));
    QApplication::setPalette(q);
}

}  // namespace nimbrel::ui
