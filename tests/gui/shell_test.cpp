// The shell's own behaviour, without the application: page switching with remembered scroll positions, wheel
// routing, popup closing, the about block, and the thin progress bar.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <memory>

#include "aa_button.h"
#include "aa_card.h"
#include "fit_label.h"
#include "nav_item.h"
#include "progress.h"
#include "scroll_area.h"
#include "shell.h"
#include "theme_manager.h"

namespace nimbrel::screens {
namespace {

// Drives a real Shell in a plain window, with hooks that stand in for the application. The hooks
// feed areas_ and shown_, which the tests read to reach a page's scroll bar and to check the order
// in which pages were announced.
class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window_ = std::make_unique<QWidget>();
        window_->resize(1100, 600);
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        ShellHooks hooks;
        // The hook calls back into shell_, so it may only run once the Shell has been constructed
        // and assigned; that is why build() is a separate call further down.
        hooks.build_page = [this](const std::string& key, QWidget* host) -> QWidget* {
            // Other keys, such as "updates", get no page, yet the navigation test still expects
            // the shell to make them current.
            if (key != "test" && key != "settings") return nullptr;
            auto* page = new QWidget(host);
            auto* v = new QVBoxLayout(page);
            v->setContentsMargins(0, 0, 0, 0);
            ScrollArea* area = shell_->_scroll_area(page, std::nullopt, key);
            auto* tall = new QWidget(area->inner());
            // Far taller than the 600-pixel window, so the scroll bar has a range to move in.
            tall->setMinimumHeight(3000);
            (new QVBoxLayout(area->inner()))->addWidget(tall);
            v->addWidget(area);
            areas_[key] = area;
            return page;
        };
        hooks.page_shown = [this](const std::string& key) { shown_.push_back(key); };
        hooks.display_name = [] { return QStringLiteral("Анна Петрова"); };
        shell_ = new Shell(window_.get(), tm_, {true, "https://site.example", "host-1"}, hooks);
        layout->addWidget(shell_);
        shell_->build("test");
        window_->show();
        QApplication::processEvents();
    }

    // at() throws for a key whose page has not been built, so show that page before asking for its
    // bar.
    QScrollBar* bar(const std::string& key) { return areas_.at(key)->canvas()->verticalScrollBar(); }

    // Sends a wheel event straight to the target, synchronously, so the result can be checked
    // right after. The delta is in Qt's angle units, 120 to a notch, and negative values scroll
    // down.
    void wheel(QWidget* target, int delta) {
        const QPointF local(20, 20);
        QWheelEvent event(local, target->mapToGlobal(local), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &event);
    }

    // Declared before window_ so that it is destroyed after it: the shell inside the window was
    // given this theme manager.
    ui::ThemeManager tm_{true};
    std::unique_ptr<QWidget> window_;
    // Owned by window_ through Qt parenting; never delete it here.
    Shell* shell_ = nullptr;
    std::map<std::string, ScrollArea*> areas_;
    std::vector<std::string> shown_;
};

TEST_F(ShellTest, PagesKeepTheirScrollPositionAcrossSwitches) {
    shell_->show_page("settings");
    QApplication::processEvents();
    ASSERT_GT(bar("settings")->maximum(), 0);
    // Halfway down, so a page reset to the top or pushed to the end cannot pass for a restored
    // one.
    bar("settings")->setValue(bar("settings")->maximum() / 2);
    const int kept = bar("settings")->value();

    shell_->show_page("test");
    EXPECT_TRUE(shell_->page_frames.at("settings")->isHidden());
    EXPECT_FALSE(shell_->page_frames.at("test")->isHidden());
    EXPECT_TRUE(shell_->nav_items.at("test")->active());
    EXPECT_FALSE(shell_->nav_items.at("settings")->active());

    shell_->show_page("settings");
    EXPECT_NEAR(bar("settings")->value(), kept, 2);
    // The first "test" comes from build() in SetUp, the other three from the calls above.
    EXPECT_EQ(shown_, (std::vector<std::string>{"test", "settings", "test", "settings"}));
}

TEST_F(ShellTest, NavigationPressSwitchesOnPress) {
    // Only a press is sent, with no release, so a switch that waited for a full click would fail
    // here.
    QTest::mousePress(shell_->nav_items.at("updates")->image_label(), Qt::LeftButton, {}, QPoint(30, 20));
    EXPECT_EQ(shell_->current_page(), "updates");
    EXPECT_TRUE(shell_->nav_items.at("updates")->active());
}

TEST_F(ShellTest, WheelScrollsTheAreaUnderThePointerByWholeNotches) {
    QWidget* viewport = areas_.at("test")->canvas()->viewport();
    // One notch moves a tenth of the viewport height: at 600 pixels that is 60, so a delta of -240
    // gives two notches, or 120.
    const int unit = areas_.at("test")->canvas()->viewport()->height() / 10;
    ASSERT_GT(unit, 0);
    wheel(viewport, -240);
    EXPECT_EQ(bar("test")->value(), 2 * unit);
    wheel(viewport, -60);  // under one notch: no movement
    EXPECT_EQ(bar("test")->value(), 2 * unit);
    // One notch back from two leaves one. Had the earlier -60 been carried over, only 60 would
    // remain here, under a notch, and the bar would not move.
    wheel(viewport, 120);
    EXPECT_EQ(bar("test")->value(), unit);
}

TEST_F(ShellTest, PressOutsideClosesPopupAndPressOnOpenerDoesNotReopen) {
    int closes = 0;
    QWidget* panel = nullptr;
    // Each call makes a new panel, because the close callback deletes the old one.
    auto open = [&] {
        panel = new QWidget(window_.get());
        panel->setGeometry(400, 100, 200, 200);
        panel->show();
        shell_->_register_popup(
            panel,
            [&] {
                ++closes;
                // Unregister while the pointer is still valid, then delete and clear it.
                shell_->_unregister_popup(panel);
                delete panel;
                panel = nullptr;
            },
            shell_->btn_bell);
    };
    open();
    QTest::mousePress(panel, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(closes, 0) << "a press inside keeps the panel";
    QTest::mousePress(shell_->side_user, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(shell_->popup_count(), 0u);

    open();
    bool bell_ran = false;
    shell_->btn_bell->configure({.command = std::function<void()>([&] { bell_ran = true; })});
    // A full click, press and release: the press closes the panel as an outside press, and the
    // bell's command must still not run.
    QTest::mouseClick(shell_->btn_bell, Qt::LeftButton);
    EXPECT_EQ(closes, 2);
    EXPECT_FALSE(bell_ran) << "the press that closed the panel must not reach the opener";
}

TEST_F(ShellTest, AboutBlockShowsOneCopyHoweverOftenOpened) {
    auto titles = [&] {
        int n = 0;
        for (QLabel* label : shell_->sidebar_about->findChildren<QLabel*>())
            if (label->text() == QStringLiteral("Nimbrel Agent") && !label->isHidden()) ++n;
        return n;
    };
    shell_->_toggle_sidebar_about();
    EXPECT_TRUE(shell_->about_open());
    EXPECT_FALSE(shell_->sidebar_about->isHidden());
    shell_->_toggle_sidebar_about();
    EXPECT_TRUE(shell_->sidebar_about->isHidden());
    // The second opening is the one that would leave two titles if the block were filled again
    // without dropping the old content.
    shell_->_toggle_sidebar_about();
    QApplication::processEvents();
    EXPECT_EQ(titles(), 1);
    EXPECT_EQ(shell_->side_user->text(), QStringLiteral("Анна Петрова"));
    EXPECT_EQ(shell_->side_device->text(), QStringLiteral("host-1"));
}

TEST(ProgressTest, FillFollowsTheClampedValue) {
    ui::ThemeManager tm(true);
    QWidget host;
    Progress bar(&host, tm, 8, tm.palette().bg);
    bar.resize(200, 8);
    const QColor accent(QString::fromStdString(tm.palette().accent));
    const QColor track(QString::fromStdString(tm.palette().track));
    // Converts a logical x to image pixels, so the samples hold on scaled displays too.
    auto at = [&](int x) { return bar.image().pixelColor(static_cast<int>(x * bar.image().devicePixelRatio()), 4); };
    const struct {
        double value;
        double expect;
        int accent_until;  // pixels from the left that show the accent
    } rows[] = {{0, 0, 0}, {0.5, 0.5, 100}, {3, 1, 200}, {-1, 0, 0}};
    for (const auto& r : rows) {
        bar.set(r.value);
        SCOPED_TRACE(r.value);
        EXPECT_DOUBLE_EQ(bar.value(), r.expect);
        // Samples sit away from the fill's edge: for 0.5 the edge is at 100, so x 50 must be
        // accent and x 130 track. A full bar has no track left to sample.
        if (r.accent_until > 0) {
            EXPECT_EQ(at(r.accent_until / 2), accent);
            if (r.accent_until < 200) {
                EXPECT_EQ(at(r.accent_until + 30), track);
            }
        } else {
            EXPECT_EQ(at(100), track);
        }
    }
}

TEST(FitLabelTest, NarrowShareShrinksTheTextInsteadOfCuttingIt) {
    QWidget host;
    FitLabel label(QStringLiteral("5122.3"), &host);
    QFont face = label.font();
    face.setPointSize(30);
    label.setFont(face);
    label.resize(label.sizeHint());
    EXPECT_DOUBLE_EQ(label.drawn_point_size(), 30.0);
    // Half the width should bring 30 points down to about 15, hence the bounds of 10 and 16.
    label.resize(label.sizeHint().width() / 2, label.sizeHint().height());
    EXPECT_LT(label.drawn_point_size(), 16.0);
    EXPECT_GT(label.drawn_point_size(), 10.0);
    // The minimum must be below half the preferred width, or a layout could not squeeze the label
    // this far.
    EXPECT_LT(label.minimumSizeHint().width(), label.sizeHint().width() / 2);
}

}  // namespace
}  // namespace nimbrel::screens
