// The real window with the keyboard alone: Tab reaches every control of each screen in reading order, and a
// user signs in, measures, picks a server, switches the theme and signs out without a mouse event.
#include <QAccessible>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include "aa_select.h"
#include "app_fixture.h"
#include "focus_ring.h"
#include "nav_item.h"
#include "page_table.h"
#include "server_menu.h"
#include "settings_page.h"
#include "shell.h"
#include "theme_manager.h"

namespace nimbrel::app {
namespace {

class KeyboardWalkTest : public AgentAppTest {
  protected:
    AgentApp& start_active() {
        AgentApp& app = start_app();
        QApplication::setActiveWindow(&app);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&app));
        return app;
    }

    static QWidget* focus() { return QApplication::focusWidget(); }

    static QString name_of(QWidget* w) {
        QAccessibleInterface* iface = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
        return iface ? iface->text(QAccessible::Name) : QString();
    }

    static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = focus();
        ASSERT_NE(target, nullptr) << "nothing has the focus";
        QTest::keyClick(target, key, modifiers);
    }

    // The widgets Tab visits from `start` until it comes back round.
    static QList<QWidget*> tab_cycle(QWidget* start) {
        start->setFocus(Qt::TabFocusReason);
        QList<QWidget*> seen{start};
        for (int i = 0; i < 100; ++i) {
            QTest::keyClick(focus(), Qt::Key_Tab);
            if (focus() == start || !focus()) break;
            seen.push_back(focus());
        }
        return seen;
    }

    // Joined, so a failure shows them as text.
    static std::string names(const QList<QWidget*>& widgets) {
        QStringList out;
        for (QWidget* w : widgets)
            out << name_of(w);
        return out.join(QStringLiteral(" | ")).toStdString();
    }
    static std::string joined(const QStringList& list) { return list.join(QStringLiteral(" | ")).toStdString(); }

    // Tab until the control named `name` has the focus.
    static bool tab_to(const QString& name) {
        for (int i = 0; i < 100; ++i) {
            if (name_of(focus()) == name) return true;
            QTest::keyClick(focus(), Qt::Key_Tab);
        }
        return false;
    }

    // Each control after the first is not above the one before it, nor left of it on the same line.
    static void expect_reading_order(const QList<QWidget*>& order) {
        for (qsizetype i = 1; i < order.size(); ++i) {
            const QRect a(order[i - 1]->mapToGlobal(QPoint(0, 0)), order[i - 1]->size());
            const QRect b(order[i]->mapToGlobal(QPoint(0, 0)), order[i]->size());
            const bool above = b.bottom() < a.top();
            // On one line when either one's middle is within the other's height.
            const bool same_line = (b.center().y() >= a.top() && b.center().y() <= a.bottom()) ||
                                   (a.center().y() >= b.top() && a.center().y() <= b.bottom());
            EXPECT_FALSE(above || (same_line && b.right() < a.left()))
                << name_of(order[i]).toStdString() << " at " << b.y() << "," << b.x() << " comes after "
                << name_of(order[i - 1]).toStdString() << " at " << a.y() << "," << a.x();
        }
    }
};

TEST_F(KeyboardWalkTest, SignInScreenTabsThroughTheFormInReadingOrder) {
    AgentApp& app = start_active();
    screens::AuthScreen* auth = app.auth_root();
    ASSERT_NE(auth, nullptr);
    const QList<QWidget*> cycle = tab_cycle(auth->tab_login);
    EXPECT_EQ(names(cycle), joined({"Вход в аккаунт", "API-ключ", "Email", "Пароль", "Войти и подключить",
                                    "Забыли пароль?", "Создать аккаунт", "Условия использования"}));
    expect_reading_order(cycle);

    // The key tab, chosen from the keyboard, puts its own form in the same place of the order.
    auth->tab_key->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    ASSERT_EQ(auth->mode(), "key");
    QApplication::processEvents();  // the new form's widgets are shown by the event loop
    EXPECT_EQ(names(tab_cycle(auth->tab_login)),
              joined({"Вход в аккаунт", "API-ключ", "API-ключ", "Открыть личный кабинет", "Подключить агент",
                      "Условия использования"}));
}

TEST_F(KeyboardWalkTest, EveryPageTabsThroughAllItsControlsInReadingOrder) {
    AgentApp& app = start_active();
    sign_in_and_wait(app);
    screens::Shell* shell = app.shell();
    ASSERT_NE(shell, nullptr);
    const struct {
        const char* page;
        QStringList first_controls;  // the page's first controls in Tab order
    } pages[] = {
        {"test", {"Выбор сервера", "Обновить список серверов", "Начать тест"}},
        {"monitor", {}},
        {"journal", {"Период", "Сервер", "Экспорт"}},
        {"updates", {}},
        {"settings", {}},
    };
    for (const auto& row : pages) {
        SCOPED_TRACE(row.page);
        // Chosen from the navigation list with the keyboard.
        screens::NavItem* item = shell->nav_items.at(row.page);
        item->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Return);
        ASSERT_EQ(shell->current_page(), row.page);
        ASSERT_EQ(focus(), item);
        QApplication::processEvents();  // the shown page lays itself out

        const QList<QWidget*> cycle = tab_cycle(shell->nav_items.at("test"));
        QStringList head;
        for (const char* key : screens::PAGE_KEYS)
            head << name_of(shell->nav_items.at(key));
        head << "О приложении"
             << "Уведомления";
        ASSERT_GE(cycle.size(), head.size());
        EXPECT_EQ(names(cycle.mid(0, head.size())), joined(head)) << "sidebar, then the header";

        // After the header come exactly the page's controls, all of them, in reading order.
        QWidget* frame = shell->page_frames.at(row.page);
        const QList<QWidget*> page_part = cycle.mid(head.size());
        EXPECT_EQ(names(page_part), names(ui::tab_stops(frame)));
        expect_reading_order(page_part);
        if (!row.first_controls.isEmpty()) {
            EXPECT_EQ(names(page_part.mid(0, row.first_controls.size())), joined(row.first_controls));
        }
        for (QWidget* w : page_part)
            EXPECT_FALSE(name_of(w).isEmpty()) << "an unnamed " << w->metaObject()->className();
    }
}

TEST_F(KeyboardWalkTest, SignInMeasurePickServerSwitchThemeAndSignOutWithoutAMouse) {
    AgentApp& app = start_active();
    screens::AuthScreen* auth = app.auth_root();
    ASSERT_NE(auth, nullptr);

    // Sign in: the form's fields by Tab, typed into, sent with Return on the button.
    auth->tab_login->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(tab_to("Email"));
    QTest::keyClicks(focus(), QString::fromStdString(service_->demo().email));
    press(Qt::Key_Tab);
    QTest::keyClicks(focus(), QString::fromStdString(service_->demo().password));
    press(Qt::Key_Tab);
    ASSERT_EQ(name_of(focus()), QStringLiteral("Войти и подключить"));
    press(Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] { return app.test_page() != nullptr; })) << "no shell after sign-in";
    ASSERT_TRUE(wait_for([&] { return !app.servers->empty(); })) << "no server list";

    // Measure: Tab to the start button and press Space.
    screens::Shell* shell = app.shell();
    shell->nav_items.at("test")->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(tab_to("Начать тест"));
    press(Qt::Key_Space);
    ASSERT_TRUE(wait_for([&] { return app.gate.is_testing.load(); })) << "the measurement did not start";
    ASSERT_TRUE(wait_for([&] { return idle(app); })) << "the measurement did not end";

    // The server menu: opened with Return, a row reached with the arrows, picked with Return; the focus is back
    // on the opener. Opened again, Escape closes it and hands the focus back too.
    screens::TestPage* page = app.test_page();
    page->btn_server->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    screens::ServerMenu* menu = app.servers->_server_panel();
    ASSERT_NE(menu, nullptr);
    QApplication::processEvents();  // the rows are shown by the event loop, as between a user's key presses
    ASSERT_EQ(focus(), menu->search->field());
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    auto* row = qobject_cast<screens::ServerMenuRowWidget*>(focus());
    ASSERT_NE(row, nullptr) << (focus() ? focus()->metaObject()->className() : "no focus");
    ASSERT_TRUE(row->row().index.has_value());
    const QString title = row->row().title;
    press(Qt::Key_Return);
    EXPECT_EQ(app.servers->_server_panel(), nullptr);
    EXPECT_TRUE(page->btn_server->text().contains(title)) << page->btn_server->text().toStdString();
    EXPECT_EQ(focus(), page->btn_server);
    press(Qt::Key_Space);
    ASSERT_NE(app.servers->_server_panel(), nullptr);
    press(Qt::Key_Escape);
    EXPECT_EQ(app.servers->_server_panel(), nullptr);
    EXPECT_EQ(focus(), page->btn_server);
    EXPECT_TRUE(page->btn_server->focus_ring_shown());

    // The theme: the settings page from the navigation list, the select opened with Space, the other dark-ness
    // chosen with the arrows and Return; the rebuilt window keeps the focus on the select.
    shell->nav_items.at("test")->setFocus(Qt::TabFocusReason);
    // Settings is the last item of the list.
    for (size_t i = 0; i + 1 < screens::PAGE_KEYS.size(); ++i)
        press(Qt::Key_Down);
    ASSERT_EQ(name_of(focus()), QStringLiteral("Настройки"));
    press(Qt::Key_Return);
    ASSERT_TRUE(tab_to("Оформление"));
    const bool was_dark = app.p().is_dark;
    const QString want = was_dark ? QStringLiteral("Светлая") : QStringLiteral("Тёмная");
    press(Qt::Key_Space);
    const QStringList themes = screens::SettingsPage::THEMES();
    for (int i = 0; i < 3 && app.settings_page()->theme_select->marked_row() != themes.indexOf(want); ++i)
        press(Qt::Key_Down);
    press(Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_NE(app.p().is_dark, was_dark);
    ASSERT_NE(app.settings_page(), nullptr);
    EXPECT_EQ(focus(), app.settings_page()->theme_select->button());

    // Sign out: Tab to the button, Return; in the question, Tab to "Продолжить" and Return.
    ASSERT_TRUE(tab_to("Отвязать устройство и выйти"));
    bool answered = false;
    QTimer::singleShot(0, [&] {
        QWidget* modal = nullptr;
        if (!QTest::qWaitFor([&] { return (modal = QApplication::activeModalWidget()) != nullptr; }, 10000)) return;
        QApplication::setActiveWindow(modal);
        if (QTest::qWaitFor([&] { return focus() && focus()->window() == modal; }, 10000)) {
            press(Qt::Key_Tab);
            if (name_of(focus()) == QStringLiteral("Продолжить")) {
                answered = true;
                press(Qt::Key_Return);
                return;
            }
        }
        modal->close();  // a failed answer must not leave the test waiting on the question
    });
    press(Qt::Key_Return);
    EXPECT_TRUE(answered) << "the question was not answered from the keyboard";
    ASSERT_TRUE(wait_for([&] { return app.auth_root() != nullptr && app.shell() == nullptr; })) << "not signed out";
}

}  // namespace
}  // namespace nimbrel::app
