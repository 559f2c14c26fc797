#pragma once

#include <QAccessible>
#include <QString>
#include <optional>

class QLabel;
class QWidget;

namespace nimbrel::ui {

// What a drawn control tells assistive technology (UI Automation on Windows, AT-SPI on Linux). Controls
// inherit it beside their widget base; one accessible interface, made by the factory that
// `install_accessibility` registers, serves every kind.
class AccessibleControl {
  public:
    virtual ~AccessibleControl() = default;
    virtual QAccessible::Role accessible_role() const = 0;
    // The visible text; a name set with setAccessibleName wins (icon-only controls set one).
    virtual QString accessible_text() const { return {}; }
    virtual QString accessible_value() const { return {}; }
    // Adds the control's own states (checked, expanded, ...) to those of its widget.
    virtual void accessible_state(QAccessible::State& state) const { (void)state; }
    // The default action: press, toggle or open; false when the control has none.
    virtual bool accessible_press() { return false; }
    // A number with its range for controls with a measurable position (a progress bar's percentage).
    struct Range {
        double value, minimum, maximum;
    };
    virtual std::optional<Range> accessible_range() const { return std::nullopt; }
};

// Registers the factory; safe to call more than once.
void install_accessibility();

// Tells assistive technology that `widget`'s value or name changed, so a screen reader following it speaks it.
void announce_value(QWidget* widget);
void announce_name(QWidget* widget);
// A message that appeared on its own (a toast): read out without moving the focus.
void announce_alert(QWidget* widget);
// A live status line: sets the label's text and tells assistive technology when it changed (the same text
// again says nothing).
void set_live_text(QLabel* label, const QString& text);
// After a control's constructor: drops an interface cached while only its base class existed.
void refresh_accessible(QWidget* widget);

}  // namespace nimbrel::ui
