// Dialogs over a window on either of two monitors (the offscreen platform given two screens side by side): they
// stand over their parent and inside the available area of the parent's own screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <memory>

#include "confirm_dialog.h"
#include "theme_manager.h"
#include "update_dialog.h"
#include "window_geometry.h"

namespace nimbrel::screens {
namespace {

class DialogScreensTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto screens = QGuiApplication::screens();
        ASSERT_EQ(screens.size(), 2) << "run with QT_QPA_PLATFORM=offscreen:configfile=two_screens.json";
        left_ = screens[0]->availableGeometry();
        right_ = screens[1]->availableGeometry();
        ASSERT_GT(right_.left(), left_.left());
    }

    QRect left_, right_;
};

TEST_F(DialogScreensTest, DialogStandsOverItsParentInsideTheParentsScreen) {
    const struct {
        const char* what;
        QRect parent;   // in global coordinates
        bool on_right;  // the screen the dialog must stay on
        bool over;      // x = parent x + (parent width − width) / 2, y = parent y + (parent height − height) / 3
    } rows[] = {
        {"parent in the middle of the second screen", QRect(2100, 120, 1000, 700), true, true},
        {"parent in the middle of the first screen", QRect(300, 150, 1120, 760), false, true},
        {"parent hanging over the second screen's right edge", QRect(2700, 200, 1000, 700), true, false},
        {"parent low on the second screen", QRect(2000, 800, 1000, 700), true, false},
    };
    ui::ThemeManager tm(true);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        QWidget parent;
        parent.setGeometry(r.parent);
        parent.show();
        QApplication::processEvents();
        const QRect area = r.on_right ? right_ : left_;
        for (const QSize size :
             {QSize(ConfirmDialog::WIDTH, ConfirmDialog::HEIGHT), QSize(UpdateDialog::WIDTH, UpdateDialog::HEIGHT)}) {
            QWidget dialog;
            center_on_parent(&dialog, &parent, size.width(), size.height());
            const QRect got(dialog.pos(), dialog.size());
            EXPECT_EQ(got.size(), size);
            EXPECT_TRUE(area.contains(got))
                << "dialog at " << got.x() << "," << got.y() << " " << got.width() << "x" << got.height();
            if (r.over) {
                EXPECT_EQ(got.x(), r.parent.x() + (r.parent.width() - size.width()) / 2);
                EXPECT_EQ(got.y(), r.parent.y() + (r.parent.height() - size.height()) / 3);
            }
        }
    }
}

// Both dialogs, as the program builds them, over a window on the second screen, and their title bars blank
// rather than empty (an empty one shows the program's file name).
TEST_F(DialogScreensTest, RealDialogsStayOnTheSecondScreenWithABlankTitle) {
    ui::ThemeManager tm(true);
    QWidget parent;
    parent.setGeometry(QRect(2050, 100, 1120, 760));
    parent.show();
    QApplication::processEvents();
    ConfirmDialog confirm(&parent, tm, QStringLiteral("Выйти из аккаунта?"), QStringLiteral("Текст"));
    UpdateDialog update(&parent, tm, {{"latest", {{"version", "3.0.0"}}}}, {});
    update.setAttribute(Qt::WA_DeleteOnClose, false);
    for (QDialog* d : {static_cast<QDialog*>(&confirm), static_cast<QDialog*>(&update)}) {
        const QRect got(d->pos(), d->size());
        EXPECT_TRUE(right_.contains(got)) << d->metaObject()->className() << " at " << got.x() << "," << got.y();
        EXPECT_FALSE(d->windowTitle().isEmpty()) << d->metaObject()->className();
        EXPECT_TRUE(d->windowTitle().trimmed().isEmpty()) << d->metaObject()->className();
    }
}

}  // namespace
}  // namespace nimbrel::screens
