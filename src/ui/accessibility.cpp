/*
 * Connects drawn controls to Qt's accessibility layer: a factory wraps a widget that also
 * implements AccessibleControl in one adapter, which forwards questions about role, text, state,
 * actions and range to the control and falls back to Qt's plain widget answers when the control
 * part is absent. Qt runs the factory when it first needs an interface and caches the result, so
 * an interface created too early has to be dropped by refresh_accessible. The announce functions
 * work the other way, raising events when a control has changed.
 */
#include "accessibility.h"

#include <QAccessibleWidget>
#include <QLabel>
#include <QWidget>

namespace nimbrel::ui {

namespace {

class ControlAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    explicit ControlAccessible(QWidget* widget) : QAccessibleWidget(widget) {}

    // Looked up on every call: while the widget is torn down its control part is already gone.
    AccessibleControl* control() const { return dynamic_cast<AccessibleControl*>(object()); }

    QAccessible::Role role() const override {
        const AccessibleControl* c = control();
        return c ? c->accessible_role() : QAccessibleWidget::role();
    }

    QString text(QAccessible::Text t) const override {
        const AccessibleControl* c = control();
        if (!c) return QAccessibleWidget::text(t);
        const QWidget* w = widget();
        switch (t) {
            case QAccessible::Name:
                return w->accessibleName().isEmpty() ? c->accessible_text() : w->accessibleName();
            case QAccessible::Value:
                return c->accessible_value();
            case QAccessible::Description:
                // An icon-only name set by the screen keeps the visible text reachable.
                if (w->accessibleDescription().isEmpty() && !w->accessibleName().isEmpty()) return c->accessible_text();
                return w->accessibleDescription();
            default:
                return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (const AccessibleControl* c = control()) c->accessible_state(s);
        return s;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        // A CheckBox offers toggle and the other listed roles offer press. Prepending puts that
        // action ahead of the ones Qt's widget adds, such as setting the focus.
        const QAccessible::Role r = role();
        if (r == QAccessible::Button || r == QAccessible::CheckBox || r == QAccessible::ComboBox ||
            r == QAccessible::PageTab || r == QAccessible::ListItem)
            names.prepend(r == QAccessible::CheckBox ? toggleAction() : pressAction());
        return names;
    }

    void doAction(const QString& name) override {
        AccessibleControl* c = control();
        // Both names lead to the same press, so a client may ask for either whatever the role is.
        if (c && (name == pressAction() || name == toggleAction())) {
            c->accessible_press();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

    void* interface_cast(QAccessible::InterfaceType t) override {
        const AccessibleControl* c = control();
        // Offered only while the control reports a range, so a button does not appear to have a
        // numeric value. The cast matters: the caller gets a void* and treats it as
        // QAccessibleValueInterface, a second base that does not start at `this`.
        if (t == QAccessible::ValueInterface && c && c->accessible_range())
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    QVariant currentValue() const override {
        const AccessibleControl* c = control();
        const auto r = c ? c->accessible_range() : std::nullopt;
        return r ? QVariant(r->value) : QVariant();
    }
    // The range is read-only for assistive technology; a written value is ignored.
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override {
        const AccessibleControl* c = control();
        const auto r = c ? c->accessible_range() : std::nullopt;
        return r ? QVariant(r->maximum) : QVariant();
    }
    QVariant minimumValue() const override {
        const AccessibleControl* c = control();
        const auto r = c ? c->accessible_range() : std::nullopt;
        return r ? QVariant(r->minimum) : QVariant();
    }
    QVariant minimumStepSize() const override { return QVariant(); }
};

QAccessibleInterface* control_factory(const QString&, QObject* object) {
    // Null lets Qt go on to its other factories. The dynamic_cast crosses from QObject to the
    // sibling base and succeeds only once the AccessibleControl part has been constructed.
    if (!object || !object->isWidgetType() || !dynamic_cast<AccessibleControl*>(object)) return nullptr;
    return new ControlAccessible(static_cast<QWidget*>(object));
}

}  // namespace

void install_accessibility() {
    // A static's initialiser runs once, even under concurrent first calls, so the factory is not
    // registered twice.
    static const bool installed = [] {
        QAccessible::installFactory(control_factory);
        return true;
    }();
    (void)installed;
}

void refresh_accessible(QWidget* widget) {
    install_accessibility();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    // Deleting the generic interface also removes it from Qt's cache, so the next query runs the
    // factory again and finds the finished control.
    if (iface && !dynamic_cast<ControlAccessible*>(iface))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
}

void announce_value(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    if (!iface) return;
    // The event carries the value as the interface reports it now, so call this after the control
    // has changed.
    QAccessibleValueChangeEvent event(widget, iface->text(QAccessible::Value));
    QAccessible::updateAccessibility(&event);
}

void announce_name(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

void announce_alert(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

void set_live_text(QLabel* label, const QString& text) {
    if (label->text() == text) return;
    label->setText(text);
    announce_name(label);
}

}  // namespace nimbrel::ui
