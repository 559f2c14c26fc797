// The notification list and the bell's panel in the real window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include "aa_button.h"
#include "aa_text.h"
#include "app_fixture.h"
#include "notification_panel.h"
#include "scroll_area.h"
#include "shell.h"
#include "theme_manager.h"

namespace nimbrel::app {
namespace {

using screens::NotificationPanel;

class NotificationsTest : public AgentAppTest {
  protected:
    AgentApp& start_shell() {
        AgentApp& app = start_app();
        sign_in_and_wait(app);
        EXPECT_NE(app.shell(), nullptr);
        // Signing in has its own messages; each test starts from an empty list.
        app.notes->clear_notifications();
        return app;
    }

    static NotificationPanel* open_panel(AgentApp& app) {
        app.shell()->btn_bell->invoke();
        QApplication::processEvents();
        return app.notes->panel();
    }

    static bool dot_shown(AgentApp& app) { return !app.shell()->bell_dot->isHidden(); }

    // A left-button press as the window receives it, through the application's event filters.
    static void press(QWidget* target) {
        const QPointF local(target->width() / 2.0, target->height() / 2.0);
        QMouseEvent e(QEvent::MouseButtonPress, local, target->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
        QApplication::sendEvent(target, &e);
    }

    static bool closed(AgentApp& app) {
        QApplication::processEvents();
        return app.notes->panel() == nullptr && app.shell()->popup_count() == 0;
    }
};

TEST_F(NotificationsTest, ListKeepsFortyNewestAndPanelSnapshotsTwenty) {
    AgentApp& app = start_shell();
    EXPECT_FALSE(dot_shown(app));
    for (int i = 0; i < 41; ++i)
        app.toast(QStringLiteral("n%1").arg(i), QStringLiteral("message %1").arg(i), "info");
    const auto& list = app.notes->notifications();
    ASSERT_EQ(list.size(), 40u);
    EXPECT_EQ(list.front().title, QStringLiteral("n40"));
    EXPECT_EQ(list.back().title, QStringLiteral("n1")) << "the oldest one goes";
    EXPECT_TRUE(dot_shown(app));
    // The dot's corner: 12 px left of the bell's right edge, 5 px below its top.
    const QRect bell = app.shell()->btn_bell->geometry();
    EXPECT_EQ(app.shell()->bell_dot->pos(), QPoint(bell.x() + bell.width() - 12, bell.y() + 5));

    NotificationPanel* panel = open_panel(app);
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(dot_shown(app)) << "opening hides the dot";
    ASSERT_EQ(panel->rows().size(), 20u);
    EXPECT_EQ(panel->rows().front().title->text(), QStringLiteral("n40"));
    EXPECT_EQ(panel->rows().back().title->text(), QStringLiteral("n21"));
    EXPECT_EQ(panel->rows().front().message->text(), QStringLiteral("message 40"));
    ASSERT_NE(panel->rows().front().time, nullptr);
    EXPECT_EQ(panel->rows().front().time->text(),
              QDateTime::fromSecsSinceEpoch(static_cast<qint64>(list.front().ts)).toString(QStringLiteral("HH:mm")));
    EXPECT_EQ(panel->size(), QSize(348, 380));
    // Right edges line up with the bell's, 8 px below it, in window coordinates.
    const QRect bell_in_window(app.shell()->btn_bell->mapTo(&app, QPoint(0, 0)), app.shell()->btn_bell->size());
    const QPoint at = panel->mapTo(&app, QPoint(0, 0));
    EXPECT_EQ(at.x() + 348, bell_in_window.x() + bell_in_window.width());
    EXPECT_EQ(at.y(), bell_in_window.y() + bell_in_window.height() + 8);
    EXPECT_EQ(app.shell()->_popup_canvases.size(), 1u) << "the list scrolls with the wheel";

    // A notification while the panel is open: no dot, and the snapshot stays as it was.
    app.toast(QStringLiteral("late"), QStringLiteral("while open"), "success");
    EXPECT_FALSE(dot_shown(app));
    EXPECT_EQ(app.notes->notifications().front().title, QStringLiteral("late"));
    EXPECT_EQ(panel->rows().front().title->text(), QStringLiteral("n40"));

    app.shell()->btn_bell->invoke();
    EXPECT_TRUE(closed(app)) << "the bell closes an open panel";
    EXPECT_FALSE(dot_shown(app));
    panel = open_panel(app);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->rows().front().title->text(), QStringLiteral("late"));
}

TEST_F(NotificationsTest, RowStripeTakesTheKindColour) {
    AgentApp& app = start_shell();
    const ui::Palette& p = app.p();
    const struct {
        const char* kind;
        ui::Color colour;
    } rows[] = {{"success", p.success},
                {"error", p.danger},
                {"warning", p.warning},
                {"info", p.accent},
                {"surprise", p.accent}};
    for (const auto& r : rows)
        app.toast(QString::fromUtf8(r.kind), QStringLiteral("text"), r.kind);
    NotificationPanel* panel = open_panel(app);
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(panel->rows().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Newest first: the last pushed is the top row.
        const auto& row = panel->rows()[std::size(rows) - 1 - i];
        EXPECT_EQ(row.title->text(), QString::fromUtf8(rows[i].kind));
        EXPECT_EQ(row.stripe->property("bg").toString().toStdString(), rows[i].colour) << rows[i].kind;
        EXPECT_EQ(row.stripe->width(), 3);
    }
}

TEST_F(NotificationsTest, ClearEmptiesClosesAndTheNextOpeningSaysSo) {
    AgentApp& app = start_shell();
    app.toast(QStringLiteral("one"), QStringLiteral("text"), "info");
    NotificationPanel* panel = open_panel(app);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->empty_text(), nullptr);
    panel->btn_clear()->invoke();
    EXPECT_TRUE(app.notes->notifications().empty());
    EXPECT_TRUE(closed(app));
    EXPECT_FALSE(dot_shown(app));

    panel = open_panel(app);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->rows().empty());
    ASSERT_NE(panel->empty_text(), nullptr);
    EXPECT_EQ(panel->empty_text()->text(),
              QStringLiteral("Пока нет событий.\nЗдесь появятся результаты замеров\nи фоновые уведомления."));
}

TEST_F(NotificationsTest, PageSwitchAndOutsidePressCloseThePanelButThePanelItselfDoesNot) {
    AgentApp& app = start_shell();
    ASSERT_NE(open_panel(app), nullptr);
    app.shell()->show_page("settings");
    EXPECT_TRUE(closed(app)) << "a page switch closes it";

    NotificationPanel* panel = open_panel(app);
    ASSERT_NE(panel, nullptr);
    press(panel->rows().empty() ? static_cast<QWidget*>(panel->empty_text()) : panel->rows().front().frame);
    EXPECT_EQ(app.notes->panel(), panel) << "a press inside keeps it open";
    press(app.shell()->page_title);
    EXPECT_TRUE(closed(app)) << "a press elsewhere closes it";

    // A press on the bell while the panel is open closes it and leaves it closed.
    ASSERT_NE(open_panel(app), nullptr);
    press(app.shell()->btn_bell);
    EXPECT_TRUE(closed(app));
}

TEST_F(NotificationsTest, PanelNearTheLeftEdgeStaysTwelvePixelsIn) {
    AgentApp& app = start_shell();
    // The window's minimum width keeps the bell far right; move it 100 px from the window's left edge, as a
    // narrow layout would place it.
    ui::AAButton* bell = app.shell()->btn_bell;
    const QPoint header = bell->parentWidget()->mapTo(&app, QPoint(0, 0));
    bell->move(100 - header.x(), bell->y());
    ASSERT_EQ(bell->mapTo(&app, QPoint(0, 0)).x(), 100);
    NotificationPanel* panel = open_panel(app);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->mapTo(&app, QPoint(0, 0)).x(), 12);
}

TEST_F(NotificationsTest, ToastOnTheSignInScreenIsStillRecorded) {
    AgentApp& app = start_app();
    ASSERT_NE(app.auth_root(), nullptr);
    app.toast(QStringLiteral("Ошибка входа"), QStringLiteral("Неверный пароль"), "error");
    ASSERT_EQ(app.notes->notifications().size(), 1u);
    EXPECT_EQ(app.notes->notifications().front().kind, "error");
    // It survives the shell's arrival, and the new header starts without a dot.
    app.show_shell();
    ASSERT_NE(app.shell(), nullptr);
    EXPECT_TRUE(app.shell()->bell_dot->isHidden());
    NotificationPanel* panel = open_panel(app);
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(panel->rows().size(), 1u);
    EXPECT_EQ(panel->rows().front().title->text(), QStringLiteral("Ошибка входа"));
}

}  // namespace
}  // namespace nimbrel::app
