// The window's own parts without a mouse: the navigation list's arrows, popup panels that keep Tab inside and
// give the focus back to their opener, the server menu's rows, and what the progress bar tells a screen reader.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "aa_button.h"
#include "aa_entry.h"
#include "nav_item.h"
#include "progress.h"
#include "server_menu.h"
#include "shell.h"
#include "theme_manager.h"

namespace nimbrel::screens {
namespace {

// Builds a Shell in a bare top-level window and drives it with synthetic key events sent to
// whichever widget holds the focus. The tests then read back where the focus landed, which page is
// current and what the accessibility interfaces report. Because every key goes to the current
// focus widget, the steps of a test form a chain: each one starts where the previous one ended.
// The progress bar test at the end needs neither window nor focus, so it runs without the fixture.
class ScreensKeyboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window_ = std::make_unique<QWidget>();
        window_->resize(1100, 640);
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        ShellHooks hooks;
        hooks.page_shown = [this](const std::string& key) { shown_.push_back(key); };
        shell_ = new Shell(window_.get(), tm_, {true, "https://site.example", "host-1"}, hooks);
        layout->addWidget(shell_);
        shell_->build("test");
        window_->show();
        // Only an active window has a focus widget, so without this wait key() would find none. A
        // failed assertion in SetUp also keeps the test body from running.
        QApplication::setActiveWindow(window_.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    }

    // The focus is looked up afresh on each call, so a key that moves it redirects the next one.
    // The fatal assertion leaves only this helper; the calling test carries on.
    static void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClick(focus, k, modifiers);
    }

    // Declared before window_ so that it is destroyed after it: the widgets are built with this
    // theme manager.
    ui::ThemeManager tm_{true};
    std::unique_ptr<QWidget> window_;
    // Owned by window_ through Qt's parent-child tree, so it must not be deleted here.
    Shell* shell_ = nullptr;
    std::vector<std::string> shown_;
};

TEST_F(ScreensKeyboardTest, NavigationListMovesWithArrowsAndOpensWithReturn) {
    NavItem* test = shell_->nav_items.at("test");
    // The window's activation gave the first item the focus, which shows no ring.
    EXPECT_FALSE(test->focus_ring_shown());
    // setFocus() does nothing on a widget that already has the focus, so the item has to lose it
    // first for the Tab reason to arrive.
    test->clearFocus();
    test->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(test->focus_ring_shown());

    struct Step {
        Qt::Key key;
        const char* focused;  // nav item key after the step
        const char* page;     // page shown after the step
    };
    // Arrows move only the focus; the page changes on Return or Space. Three Downs reach "updates"
    // while "test" is still shown, and only the Return after them switches the page.
    const Step steps[] = {
        {Qt::Key_Up, "test", "test"},  // the first item stays
        {Qt::Key_Down, "monitor", "test"},
        {Qt::Key_Down, "journal", "test"},
        {Qt::Key_Down, "updates", "test"},
        {Qt::Key_Return, "updates", "updates"},
        {Qt::Key_Down, "settings", "updates"},
        {Qt::Key_Down, "settings", "updates"},  // the last item stays
        {Qt::Key_Space, "settings", "settings"},
        {Qt::Key_Up, "updates", "settings"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.focused) + " / " + s.page);
        key(s.key);
        EXPECT_EQ(QApplication::focusWidget(), shell_->nav_items.at(s.focused));
        EXPECT_EQ(shell_->current_page(), s.page);
    }
    EXPECT_TRUE(shell_->nav_items.at("updates")->focus_ring_shown());
    EXPECT_FALSE(test->focus_ring_shown());
    // Selected follows the shown page and not the focus: after the last Up the focus is on
    // "updates", yet "settings" is the selected tab.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(shell_->nav_items.at("settings"));
    EXPECT_EQ(iface->role(), QAccessible::PageTab);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Настройки"));
    EXPECT_TRUE(iface->state().selected);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(test)->state().selected);
}

TEST_F(ScreensKeyboardTest, PopupTakesTabFromItsKeyboardOpenerAndEscapeGivesItBack) {
    ui::AAButton* bell = shell_->btn_bell;
    EXPECT_EQ(QAccessible::queryAccessibleInterface(bell)->text(QAccessible::Name), QStringLiteral("Уведомления"));
    QWidget* panel = nullptr;
    ui::AAButton* first = nullptr;
    ui::AAButton* second = nullptr;
    int closes = 0;
    // The command captures this test's locals by reference, so it may run only while the test body
    // does.
    bell->configure({.command = std::function<void()>([&] {
                         panel = new QWidget(window_.get());
                         panel->setGeometry(600, 80, 300, 200);
                         first = new ui::AAButton(panel, tm_, {.text = QStringLiteral("Очистить")});
                         second = new ui::AAButton(panel, tm_, {.text = QStringLiteral("Ещё")});
                         second->move(0, 60);
                         // A child added to an already visible window stays hidden until shown,
                         // and a hidden button could not take the focus that registration is
                         // expected to hand over.
                         panel->show();
                         shell_->_register_popup(
                             panel,
                             [&] {
                                 ++closes;
                                 shell_->_unregister_popup(panel);
                                 panel->hide();
                                 // Escape is delivered to a button inside the panel, so deletion
                                 // waits for the event loop; deleting at once would destroy the
                                 // widget still handling the key.
                                 panel->deleteLater();
                             },
                             bell);
                     })});

    bell->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), first) << "a panel opened from the keyboard takes the focus";
    const std::pair<Qt::Key, QWidget*> steps[] = {
        {Qt::Key_Tab, second}, {Qt::Key_Tab, first} /* wraps inside the panel */, {Qt::Key_Backtab, second}};
    for (const auto& [k, focused] : steps) {
        key(k);
        EXPECT_EQ(QApplication::focusWidget(), focused);
    }
    key(Qt::Key_Escape);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(shell_->popup_count(), 0u);
    EXPECT_EQ(QApplication::focusWidget(), bell);
    EXPECT_TRUE(bell->focus_ring_shown());
}

TEST_F(ScreensKeyboardTest, ServerMenuRowsAreReachedWithArrowsAndPickedWithReturn) {
    // An empty vector means nothing was picked, while a nullopt element means the automatic row
    // was.
    std::vector<std::optional<size_t>> picks;
    std::vector<ServerMenuRow> rows = {
        {std::nullopt, QStringLiteral("Автоматический выбор"), {}, {}, "muted", true},
        {0, QStringLiteral("Москва"), QStringLiteral("Провайдер А"), QStringLiteral("4 мс")},
        {1, QStringLiteral("Казань"), QStringLiteral("Провайдер Б"), QStringLiteral("9 мс")}};
    // The rows callback ignores the search text, so all three rows stay listed throughout.
    auto* menu = new ServerMenu(window_.get(), tm_, *shell_, QRect(300, 120, 460, 300),
                                {.rows = [&](const QString&) { return rows; },
                                 .pick = [&](const std::optional<size_t>& index) { picks.push_back(index); }});
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), menu->search->field()) << "the menu opens with the search field focused";
    const std::vector<ServerMenuRowWidget*> widgets = menu->rows();
    ASSERT_EQ(widgets.size(), 3u);

    key(Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), widgets[0]);
    EXPECT_TRUE(widgets[0]->focus_ring_shown());
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    key(Qt::Key_Down);  // the last row stays
    EXPECT_EQ(QApplication::focusWidget(), widgets[2]);
    key(Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), widgets[1]);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widgets[1]);
    EXPECT_EQ(iface->role(), QAccessible::ListItem);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Москва, Провайдер А, 4 мс"));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(widgets[0])->state().selected);
    key(Qt::Key_Return);
    ASSERT_EQ(picks.size(), 1u);
    // The pick carries the row's own index, not its position: the second row down holds index 0.
    EXPECT_EQ(picks[0], std::optional<size_t>(0));

    // The pick callback leaves the menu open with the focus on the second row, so the first Up
    // reaches the top row and the second leaves the list.
    key(Qt::Key_Up);
    key(Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), menu->search->field()) << "up from the first row returns to the search";
    // Deleted here because its callbacks refer to rows and picks, which are gone by the time
    // window_ would delete it.
    delete menu;
}

TEST(ProgressAccessibility, PercentageIsTheValue) {
    ui::ThemeManager tm;
    Progress bar(nullptr, tm);
    // 42.5 is rounded to 43 for the spoken text, while the numeric value keeps its fraction.
    bar.set(0.425);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&bar);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::ProgressBar);
    EXPECT_EQ(iface->text(QAccessible::Value), QStringLiteral("43 %"));
    QAccessibleValueInterface* value = iface->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), 42.5);
    EXPECT_EQ(value->maximumValue().toDouble(), 100.0);
    // Input above 1 is clamped, so 2.0 reads as 100 % and not 200 %.
    bar.set(2.0);
    EXPECT_EQ(iface->text(QAccessible::Value), QStringLiteral("100 %"));
}

}  // namespace
}  // namespace nimbrel::screens
