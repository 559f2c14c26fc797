// Closing, the tray's actions, the tray image and the short user name, in the real window on the offscreen
// platform (which has no notification area; the icon itself is checked against a real tray host elsewhere).
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTimer>
#include <filesystem>

#include "app_fixture.h"
#include "core/config.h"
#include "platform/platform.h"
#include "test_support.h"
#include "tray.h"
#include "tray_image.h"

namespace nimbrel::app {
namespace {

// Only fully opaque pixels match. A partly covered one at the edge of a stroke fails whatever its
// colour, so the probes have to lie well inside.
bool is(const QColor& got, int r, int g, int b, int tolerance = 24) {
    return got.alpha() == 255 && std::abs(got.red() - r) <= tolerance && std::abs(got.green() - g) <= tolerance &&
           std::abs(got.blue() - b) <= tolerance;
}

TEST(TrayImageTest, DrawnMarkHasRingAndNeedleOnTransparency) {
    // A path without a file forces the drawn mark.
    const auto missing = std::filesystem::temp_directory_path() / "nbl-no-such-icon.ico";
    // The probe points are given for each size and not scaled: the top of the ring is probed at 5
    // of 64 but at 4 of 32.
    const struct {
        int size;
        QPoint ring;    // on the ring's stroke, at the top
        QPoint needle;  // on the needle's axis
        QPoint empty;   // inside the ring, off the needle
    } rows[] = {
        {64, {32, 5}, {38, 25}, {22, 42}},
        {32, {16, 4}, {19, 12}, {11, 21}},
    };
    for (const auto& r : rows) {
        const QImage image = screens::make_tray_image(r.size, missing);
        SCOPED_TRACE(r.size);
        ASSERT_EQ(image.size(), QSize(r.size, r.size));
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "corners stay transparent";
        EXPECT_EQ(image.pixelColor(r.size - 1, r.size - 1).alpha(), 0);
        EXPECT_TRUE(is(image.pixelColor(r.ring), 0, 163, 255))
            << image.pixelColor(r.ring).name(QColor::HexArgb).toStdString();
        EXPECT_TRUE(is(image.pixelColor(r.needle), 0, 240, 255))
            << image.pixelColor(r.needle).name(QColor::HexArgb).toStdString();
        EXPECT_EQ(image.pixelColor(r.empty).alpha(), 0);
    }
    // Size 0 gives a null image, not a failure.
    EXPECT_TRUE(screens::make_tray_image(0, missing).isNull());
}

TEST(TrayImageTest, IconResourceIsReducedToTheAskedSize) {
    const auto dir = std::filesystem::temp_directory_path() / "nbl-tray-icon-test";
    std::filesystem::create_directories(dir);
    const auto file = dir / "icon.ico";
    // Twice the size asked for below and a single opaque colour, so reducing it must leave every
    // pixel as it was, within a small tolerance.
    QImage source(128, 128, QImage::Format_ARGB32);
    source.fill(QColor(200, 30, 40));
    ASSERT_TRUE(source.save(QString::fromStdString(file.string()), "ICO"));
    const QImage image = screens::make_tray_image(64, file);
    ASSERT_EQ(image.size(), QSize(64, 64));
    EXPECT_TRUE(is(image.pixelColor(32, 32), 200, 30, 40, 2));
    EXPECT_TRUE(is(image.pixelColor(0, 0), 200, 30, 40, 2)) << "the resource, not the drawn mark";

    // A file that is not an image falls back to the drawn mark.
    std::ofstream(file, std::ios::trunc) << "not an icon";
    // The temporary stream was closed at the end of its statement, so the new content is on disk
    // by now. The transparent corner tells the drawn mark from the opaque icon.
    const QImage fallback = screens::make_tray_image(64, file);
    EXPECT_EQ(fallback.pixelColor(0, 0).alpha(), 0);
    std::filesystem::remove_all(dir);
}

class TrayTest : public AgentAppTest {};

// Words are split at any run of blanks or tabs and at most two are kept, so "Иван", "Петрович",
// "Сидоров" gives "Иван Петрович". A name of blanks alone counts as missing.
TEST_F(TrayTest, DisplayNameTakesTwoWordsThenHostThenModeWord) {
    // The expected fallback depends on the machine: its host name, or the word for the mode where
    // it has none.
    const std::string host = platform::host_name();
    const struct {
        const char* mode;
        const char* user_name;
        std::string shown;
    } rows[] = {
        {"AGENT", "  Иван \t Петрович   Сидоров  ", "Иван Петрович"},
        {"AGENT", "Анна", "Анна"},
        {"CLIENT", " Анна  Петрова ", "Анна Петрова"},
        {"AGENT", "   ", host.empty() ? "Агент" : host},
        {"CLIENT", "", host.empty() ? "Гость" : host},
    };
    for (const auto& r : rows) {
        app_.reset();
        write_config({{"user_name", r.user_name}});
        AgentApp& app = start_app(r.mode);
        EXPECT_EQ(app._display_name().toStdString(), r.shown) << r.mode << " '" << r.user_name << "'";
    }
}

TEST_F(TrayTest, QuickTestFromTheTrayShowsTheWindowThenStartsAMeasurement) {
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    // The offscreen platform has no notification area, so one is claimed here. Without it the
    // window would be minimised to the task bar and not hidden.
    app.tray->available = [] { return true; };
    app.hide_to_tray();
    EXPECT_FALSE(app.isVisible());

    app.tray->_tray_test();
    EXPECT_FALSE(app.gate.is_testing.load()) << "the measurement waits for its delay";
    QApplication::processEvents();
    EXPECT_TRUE(app.isVisible()) << "the window comes back at once";
    QTimer* delay = app.tray->test_timer();
    ASSERT_TRUE(delay->isActive());
    EXPECT_EQ(delay->interval(), 400);
    // fire() refuses a stopped timer, so this also shows that the delay was still pending.
    ASSERT_TRUE(ui::testing::fire(delay));
    EXPECT_TRUE(app.gate.is_testing.load());
    // The measurement is real by now. It is cancelled and awaited, so that none is still running
    // when the fixture is taken down.
    app.test_page()->btn_cancel->invoke();
    ASSERT_TRUE(wait_for([&] { return idle(app); }));
}

TEST_F(TrayTest, UpdateItemShowsTheWindowThenRunsTheManualCheck) {
    AgentApp& app = start_app();
    // Counts the update requests that have reached the test service.
    const auto checks = [] { return service_->journal("/api_updates.php").size(); };
    app.tray->available = [] { return true; };
    app.hide_to_tray();
    // Taken as a baseline, since the start of the program may have asked for updates already. Only
    // an increase counts.
    const size_t before = checks();
    app.tray->_tray_update();
    QApplication::processEvents();
    EXPECT_TRUE(app.isVisible());
    QTimer* delay = app.tray->update_timer();
    ASSERT_TRUE(delay->isActive());
    EXPECT_EQ(delay->interval(), 300);
    EXPECT_EQ(checks(), before) << "the check waits for its delay";
    ASSERT_TRUE(ui::testing::fire(delay));
    // The request travels from the program to the service, so its arrival is awaited and not
    // expected at once.
    ASSERT_TRUE(wait_for([&] { return checks() > before; }, 30000)) << "no update check reached the service";
}

TEST_F(TrayTest, ExitItemQuitsWithStatusZeroOnceTheEventLoopRuns) {
    AgentApp& app = start_app();
    app.tray->_tray_exit();
    // Still -1, the value for no exit so far. The handler belongs to the tray, which quitting
    // takes down, so the exit waits for the event loop.
    EXPECT_EQ(exit_code_, -1) << "handed over, not run inside the tray's handler";
    ASSERT_TRUE(wait_for([&] { return exit_code_ == 0; }, 5000));
}

TEST_F(TrayTest, MinimizedStartHidesTheWindow) {
    AgentApp& app =
        start_app("AGENT", std::chrono::seconds(2), {QStringLiteral("nimbrel"), QStringLiteral("--minimized")});
    // Set while the start's hide is still pending, so the hide finds a tray when it comes.
    app.tray->available = [] { return true; };
    // A minimised start shows the window first and hides it a little later.
    EXPECT_TRUE(app.isVisible());
    ASSERT_TRUE(wait_for([&] { return !app.isVisible(); }, 10000));
    EXPECT_EQ(exit_code_, -1);
}

// A second start of the program while a "--minimized" start has not hidden yet: the window stays forward.
TEST_F(TrayTest, BringingForwardBeforeTheMinimizedStartHidesKeepsTheWindow) {
    AgentApp& app =
        start_app("AGENT", std::chrono::seconds(2), {QStringLiteral("nimbrel"), QStringLiteral("--minimized")});
    // The test depends on the hide still being pending. If it had already happened, bringing the
    // window forward would only show a hidden window.
    ASSERT_NE(app.start_hide_timer, nullptr);
    ASSERT_TRUE(app.start_hide_timer->isActive());
    app.bring_forward();
    EXPECT_FALSE(app.start_hide_timer->isActive()) << "the pending hide is called off";
    QApplication::processEvents();
    EXPECT_TRUE(app.isVisible());
}

// "Открыть" in the tray and a second start of the program bring the window back as it was hidden: maximised stays
// maximised, minimised comes back restored.
TEST_F(TrayTest, RestoringBringsTheWindowBackInTheStateItWasHiddenIn) {
    AgentApp& app = start_app();
    app.tray->available = [] { return true; };
    const struct {
        Qt::WindowStates hidden_in;
        bool by_tray;
        bool maximised;
        const char* what;
    } rows[] = {
        {Qt::WindowMaximized, true, true, "maximised, opened from the tray"},
        {Qt::WindowMaximized, false, true, "maximised, brought back by a second start"},
        {Qt::WindowMinimized, false, false, "minimised, brought back by a second start"},
        {Qt::WindowNoState, true, false, "normal, opened from the tray"},
    };
    for (const auto& r : rows) {
        // The state is set before the window is shown, and the events are handled before hiding,
        // so the window really is in that state when it goes.
        app.setWindowState(r.hidden_in);
        app.show();
        QApplication::processEvents();
        app.hide_to_tray();
        QApplication::processEvents();
        ASSERT_FALSE(app.isVisible()) << r.what;
        if (r.by_tray)
            app.tray->_tray_show();
        else
            app.bring_forward();
        ASSERT_TRUE(wait_for([&] { return app.isVisible(); }, 5000)) << r.what;
        // Visible alone would not do: a window that comes back in the wrong state is visible too.
        EXPECT_EQ(app.isMaximized(), r.maximised) << r.what;
        EXPECT_FALSE(app.isMinimized()) << r.what;
        // One window serves all rows, so its state is cleared for the next one.
        app.setWindowState(Qt::WindowNoState);
    }
}

// Without a notification area nothing would stand in for a hidden window: closing and a "--minimized" start put
// it on the task bar; once a tray is there, closing hides to it as usual.
TEST_F(TrayTest, WithoutATrayTheWindowGoesToTheTaskBarInsteadOfVanishing) {
    AgentApp& app =
        start_app("AGENT", std::chrono::seconds(2), {QStringLiteral("nimbrel"), QStringLiteral("--minimized")});
    // Replaced before the pending hide comes, which has to ask at that moment and not at the start
    // of the program.
    app.tray->available = [] { return false; };
    ASSERT_TRUE(wait_for([&] { return app.isMinimized(); }, 10000)) << "a --minimized start without a tray";
    // Qt counts a minimised window as visible, which tells it from a hidden one. Both properties
    // are therefore checked.
    EXPECT_TRUE(app.isVisible());
    EXPECT_EQ(app.tray->tray_icon(), nullptr);

    app.bring_forward();
    QApplication::processEvents();
    ASSERT_FALSE(app.isMinimized());
    // Closing leads to the tray only with this setting on. With it off, the checks below would not
    // concern a missing tray.
    ASSERT_TRUE(app.cfg->get_bool("minimize_to_tray"));
    app.close();
    QApplication::processEvents();
    EXPECT_TRUE(app.isVisible()) << "closing without a tray";
    EXPECT_TRUE(app.isMinimized()) << "closing without a tray";
    // Closing without a tray must not end the program either.
    EXPECT_EQ(exit_code_, -1);

    // A tray appears later.
    app.bring_forward();
    // The same window now hides on closing, so the answer is asked for at each closing and not
    // remembered from the earlier one.
    app.tray->available = [] { return true; };
    app.close();
    QApplication::processEvents();
    EXPECT_FALSE(app.isVisible());
    EXPECT_NE(app.tray->tray_icon(), nullptr);
    EXPECT_EQ(exit_code_, -1);
}

}  // namespace
}  // namespace nimbrel::app
