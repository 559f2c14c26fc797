// The tray icon against a real notification area: run by tray_host.sh, which starts an X server and trayer.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "agent_app.h"
#include "tray.h"

namespace nimbrel::app {
namespace {

// The icons of this program that the host has embedded: windows of the program's class below trayer's panel
// (trayer wraps each one in a socket window of its own).
int host_icons() {
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    // A failed or hanging tool gives -1, so it cannot pass for "no icons" where a test expects 0.
    if (!xwininfo.waitForFinished(10000)) return -1;
    // The closing quote and the space after it belong to the pattern, so a program whose name
    // merely begins with ours is not counted.
    const QString ours = QStringLiteral("(\"%1\" ").arg(QCoreApplication::applicationName());
    const QStringList lines = QString::fromLocal8Bit(xwininfo.readAllStandardOutput()).split(QLatin1Char('\n'));
    int panel_indent = -1;
    int icons = 0;
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.startsWith(QStringLiteral("0x"))) continue;
        // xwininfo shows the depth of a window by its indentation, which is all that tells the
        // panel's descendants from other windows.
        const auto indent = line.size() - line.trimmed().size();
        if (trimmed.contains(QStringLiteral("\"panel\": (\"panel\" \"trayer\")"))) {
            panel_indent = static_cast<int>(indent);
            continue;
        }
        if (panel_indent < 0) continue;
        // The first line no deeper than the panel ends its subtree. With the panel at indent 5,
        // lines at 8 or 11 are searched and the next one at 5 stops the loop.
        if (indent <= panel_indent) break;
        if (trimmed.contains(ours)) ++icons;
    }
    return icons;
}

// Runs a whole AgentApp in client mode on a temporary data folder. Leaving the program is only
// recorded, so the test process survives it.
class TrayHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable())
            << "no notification area: run this test through tests/gui/tray_host.sh";
        std::string pattern = (std::filesystem::temp_directory_path() / "nbl-tray-test-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs the string's own
        // writable buffer.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data_ = pattern;
        ::setenv("LOCALAPPDATA", data_.c_str(), 1);
        AppOptions options;
        options.mode = "CLIENT";
        options.exit_process = [this](int code) { exit_code_ = code; };
        // Built only after LOCALAPPDATA points to the temporary folder, so that the program finds
        // that folder from the start.
        app_ = std::make_unique<AgentApp>(std::move(options));
        app_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app_.get()));
    }

    void TearDown() override {
        // The program goes before its folder. The removal reports through an error code, so a
        // leftover file does not throw out of the teardown.
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
    }

    // Events are handled while waiting, which the icon needs in order to reach the host, a
    // separate process with its own pace.
    static bool wait_for(const std::function<bool()>& done) { return QTest::qWaitFor(done, 20000); }

    std::filesystem::path data_;
    std::unique_ptr<AgentApp> app_;
    // -1 means that no exit was asked for, which keeps it apart from a clean exit with 0.
    int exit_code_ = -1;
};

TEST_F(TrayHostTest, CloseHidesToAnIconThatOpenRemoves) {
    AgentApp& app = *app_;
    ASSERT_EQ(host_icons(), 0);
    app.close();
    EXPECT_FALSE(app.isVisible());
    QSystemTrayIcon* icon = app.tray->tray_icon();
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isVisible());
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Nimbrel Agent")) << "also in client mode";
    EXPECT_EQ(icon->objectName(), QStringLiteral("NimbrelAgent"));
    EXPECT_FALSE(icon->icon().isNull());
    ASSERT_TRUE(wait_for([] { return host_icons() == 1; })) << "the host shows the icon";

    QMenu* menu = app.tray->menu();
    ASSERT_NE(menu, nullptr);
    QStringList items;
    for (QAction* action : menu->actions())
        items << action->text();
    EXPECT_EQ(items, (QStringList{QStringLiteral("Открыть"), QStringLiteral("Быстрый тест"),
                                  QStringLiteral("Проверить обновления"), QStringLiteral("Выход")}));
    ASSERT_NE(menu->defaultAction(), nullptr);
    EXPECT_EQ(menu->defaultAction()->text(), QStringLiteral("Открыть"));

    // The first item is "Открыть", as the list above has just confirmed.
    menu->actions().front()->trigger();
    ASSERT_TRUE(wait_for([&] { return app.isVisible(); }));
    // The program drops its icon at once, but the host's window tree follows later, hence the wait
    // below.
    EXPECT_EQ(app.tray->tray_icon(), nullptr);
    EXPECT_TRUE(wait_for([] { return host_icons() == 0; })) << "the icon leaves the host";
    EXPECT_EQ(exit_code_, -1);
}

// The second round shows that opening the window leaves nothing behind that would add to the next
// hiding.
TEST_F(TrayHostTest, EveryHidingMakesExactlyOneIconAndActivatingItOpens) {
    AgentApp& app = *app_;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        app.close();
        app.hide_to_tray();  // hiding again while hidden adds nothing
        ASSERT_NE(app.tray->tray_icon(), nullptr);
        // Waits for at least one icon and counts afterwards. Waiting for exactly one could stop at
        // the moment before a surplus second icon appears.
        ASSERT_TRUE(wait_for([] { return host_icons() >= 1; }));
        QApplication::processEvents();
        EXPECT_EQ(host_icons(), 1);
        EXPECT_EQ(app.tray->findChildren<QSystemTrayIcon*>().size(), 1);
        // A click on the icon itself opens the window, as "Открыть" does.
        Q_EMIT app.tray->tray_icon()->activated(QSystemTrayIcon::Trigger);
        ASSERT_TRUE(wait_for([&] { return app.isVisible(); }));
        EXPECT_EQ(app.tray->tray_icon(), nullptr);
        // The pointer is cleared at once, but the icon object may live until later events are
        // handled, so its disappearance is waited for.
        ASSERT_TRUE(wait_for([&] { return app.tray->findChildren<QSystemTrayIcon*>().isEmpty(); }));
        EXPECT_TRUE(wait_for([] { return host_icons() == 0; }));
    }
}

TEST_F(TrayHostTest, ExitItemEndsTheProgramWithStatusZero) {
    AgentApp& app = *app_;
    app.close();
    ASSERT_NE(app.tray->menu(), nullptr);
    // The last item is "Выход". The exit status arrives through the event loop, so it is awaited
    // and not read straight away.
    app.tray->menu()->actions().back()->trigger();
    ASSERT_TRUE(wait_for([&] { return exit_code_ == 0; }));
    EXPECT_EQ(app.tray->tray_icon(), nullptr) << "quitting stops the icon";
}

}  // namespace
}  // namespace nimbrel::app
