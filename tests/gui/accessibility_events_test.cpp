// What the drawn controls announce to assistive technology while it listens: state and value changes and
// toasts. Run on a real X server with an accessibility bus (atspi_session.sh), where Qt's bridge is active.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QTest>
#include <vector>

#include "aa_button.h"
#include "aa_select.h"
#include "aa_switch.h"
#include "accessibility.h"
#include "speed_display.h"
#include "theme_manager.h"
#include "toast.h"

namespace nimbrel::ui {
namespace {

// Collects what the controls tell assistive technology, for the length of a test.
class AccessibilityEvents {
  public:
    struct Seen {
        QAccessible::Event type;
        QObject* object;
        QAccessible::State changed;
    };
    AccessibilityEvents() {
        seen_ = &events_;
        previous_ = QAccessible::installUpdateHandler([](QAccessibleEvent* e) {
            QAccessible::State changed;
            if (e->type() == QAccessible::StateChanged)
                changed = static_cast<QAccessibleStateChangeEvent*>(e)->changedStates();
            seen_->push_back({e->type(), e->object(), changed});
        });
    }
    ~AccessibilityEvents() {
        QAccessible::installUpdateHandler(previous_);
        seen_ = nullptr;
    }
    int count(QAccessible::Event type, QObject* object) const {
        int n = 0;
        for (const Seen& s : events_)
            if (s.type == type && s.object == object) ++n;
        return n;
    }
    const std::vector<Seen>& events() const { return events_; }

  private:
    std::vector<Seen> events_;
    QAccessible::UpdateHandler previous_ = nullptr;
    inline static std::vector<Seen>* seen_ = nullptr;
};

TEST(Accessibility, ChangesAndToastsAreAnnounced) {
    ThemeManager tm;
    QWidget window;
    window.resize(640, 420);
    auto* sw = new AASwitch(&window, tm, {.text = QStringLiteral("Фоновый мониторинг")});
    auto* select = new AASelect(&window, tm, {.values = {QStringLiteral("5 с"), QStringLiteral("10 с")}});
    auto* gauge = new SpeedDisplay(&window, tm);
    // Qt sends the events only while a screen reader's bridge is active: the session script turns it on.
    // The bridge turns active once it has reached the accessibility bus.
    ASSERT_TRUE(QTest::qWaitFor([] { return QAccessible::isActive(); }, 20000))
        << "no active accessibility bridge: run under tests/gui/atspi_session.sh";
    AccessibilityEvents events;

    sw->toggle();
    sw->set(true);  // no change, nothing to say
    sw->set(false);
    int checked_changes = 0;
    for (const auto& e : events.events())
        if (e.type == QAccessible::StateChanged && e.object == sw && e.changed.checked) ++checked_changes;
    EXPECT_EQ(checked_changes, 2);

    select->_choose(QStringLiteral("10 с"));
    EXPECT_EQ(events.count(QAccessible::ValueChanged, select->button()), 1);

    gauge->start();
    gauge->animate_to(250);
    gauge->animate_to(250.2);  // shows as the same figure: not said again
    gauge->animate_to(300);
    EXPECT_EQ(events.count(QAccessible::ValueChanged, gauge), 2);

    auto* toast =
        new Toast(&window, tm, QStringLiteral("Тест завершён"), QStringLiteral("Скачивание 300 Мбит/с"), "success");
    EXPECT_EQ(events.count(QAccessible::Alert, toast), 1);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(toast);
    EXPECT_EQ(iface->role(), QAccessible::AlertMessage);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Тест завершён"));
    EXPECT_EQ(iface->text(QAccessible::Description), QStringLiteral("Скачивание 300 Мбит/с"));

    // The status line speaks each new text once.
    auto* status = new QLabel(&window);
    set_live_text(status, QStringLiteral("Загрузка · 12 МБ · 1 с"));
    const int first = events.count(QAccessible::NameChanged, status);
    EXPECT_GE(first, 1);
    set_live_text(status, QStringLiteral("Загрузка · 12 МБ · 1 с"));
    EXPECT_EQ(events.count(QAccessible::NameChanged, status), first);
    set_live_text(status, QStringLiteral("Отдача · 3 МБ · 1 с"));
    EXPECT_GT(events.count(QAccessible::NameChanged, status), first);
    EXPECT_EQ(status->text(), QStringLiteral("Отдача · 3 МБ · 1 с"));
}

}  // namespace
}  // namespace nimbrel::ui
