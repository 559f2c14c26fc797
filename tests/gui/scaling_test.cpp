// The window at the display scales people run (100, 125, 150 and 200 %): ctest runs this once per
// QT_SCALE_FACTOR on an offscreen screen of a given size. Every screen of the window and the confirmation dialog
// are checked for images drawn below the display's pixel ratio, text cut off by its label or by a parent, and a
// window larger than the screen. NBL_SCREENSHOT_DIR, when set, receives a PNG of each screen.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTextDocument>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "aa_button.h"
#include "agent_app.h"
#include "auth_screen.h"
#include "confirm_dialog.h"
#include "image_widget.h"
#include "shell.h"

namespace nimbrel::app {
namespace {

double scale_factor() {
    const QByteArray value = qgetenv("QT_SCALE_FACTOR");
    return value.isEmpty() ? 1.0 : value.toDouble();
}

// The part of `w` its ancestors leave visible, up to the content of a scroll area (whose scrolled-away parts
// are hidden on purpose).
QRect unclipped_area(QWidget* w) {
    QRect area = w->rect();
    for (QWidget* parent = w->parentWidget(); parent && !w->isWindow(); parent = parent->parentWidget()) {
        auto* scroller = qobject_cast<QAbstractScrollArea*>(parent->parentWidget());
        if (scroller && scroller->viewport() == parent) break;
        area &= QRect(w->mapFrom(parent, QPoint(0, 0)), parent->size());
        if (parent->isWindow()) break;
    }
    return area;
}

QString describe(QWidget* w) {
    QString name = QString::fromLatin1(w->metaObject()->className());
    if (auto* label = qobject_cast<QLabel*>(w)) name += QStringLiteral(" \"%1\"").arg(label->text());
    if (auto* button = qobject_cast<ui::AAButton*>(w)) name += QStringLiteral(" \"%1\"").arg(button->text());
    return name;
}

// What is wrong with the shown widgets below `root` at this scale.
QStringList problems(QWidget* root) {
    QStringList found;
    const double dpr = root->devicePixelRatioF();
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->width() <= 0 || w->height() <= 0) continue;
        if (auto* image = dynamic_cast<ui::ImageWidget*>(w); image && !image->image().isNull()) {
            if (std::abs(image->image().devicePixelRatio() - dpr) > 0.01)
                found << QStringLiteral("%1 drawn at %2, display at %3")
                             .arg(describe(w))
                             .arg(image->image().devicePixelRatio())
                             .arg(dpr);
        }
        auto* label = qobject_cast<QLabel*>(w);
        if (!label) continue;
        if (!label->pixmap().isNull()) {
            if (label->pixmap().devicePixelRatio() < dpr - 0.01)
                found << QStringLiteral("%1 pixmap at %2, display at %3")
                             .arg(describe(w))
                             .arg(label->pixmap().devicePixelRatio())
                             .arg(dpr);
            continue;
        }
        const QString text = label->text();
        if (text.isEmpty() || Qt::mightBeRichText(text)) continue;
        const QFontMetrics fm(label->font());
        const QRect inside = label->contentsRect();
        QRect box;
        if (label->wordWrap()) {
            box = fm.boundingRect(inside, static_cast<int>(label->alignment()) | Qt::TextWordWrap, text);
        } else {
            box = QStyle::alignedRect(label->layoutDirection(), label->alignment(),
                                      QSize(fm.horizontalAdvance(text), fm.height()), inside);
        }
        // A pixel of slack for the rounding of fractional advances.
        const QRect slack = box.adjusted(1, 1, -1, -1);
        if (!inside.contains(slack))
            found << QStringLiteral("%1 needs %2×%3, has %4×%5")
                         .arg(describe(w))
                         .arg(box.width())
                         .arg(box.height())
                         .arg(inside.width())
                         .arg(inside.height());
        else if (!unclipped_area(w).contains(slack))
            found << QStringLiteral("%1 cut by a parent").arg(describe(w));
    }
    return found;
}

class ScalingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "nbl-scaling-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data_ = pattern;
        ::setenv("LOCALAPPDATA", data_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (data_ / "xdg").c_str(), 1);
        // Nothing answers here: the window is looked at, not used.
        ::setenv("NBL_SITE_URL", "https://127.0.0.1:9", 1);
        AppOptions options;
        options.mode = "CLIENT";
        options.exit_process = [](int) {};
        app_ = std::make_unique<AgentApp>(std::move(options));
        app_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app_.get()));
    }

    void TearDown() override {
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
    }

    // Checks a screen and keeps its picture when asked to.
    void look_at(QWidget* window, const QString& what) {
        // Texts set by work that finished meanwhile (the failed server list) have their layouts settled first.
        QTest::qWait(200);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        SCOPED_TRACE(what.toStdString());
        const QStringList found = problems(window);
        EXPECT_TRUE(found.isEmpty()) << found.join(QStringLiteral("\n")).toStdString();
        const QImage shot = window->grab().toImage();
        EXPECT_EQ(shot.size(), (QSizeF(window->size()) * window->devicePixelRatioF()).toSize())
            << "the picture is not at the display's resolution";
        const QByteArray dir = qgetenv("NBL_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(QString::fromLocal8Bit(dir));
            shot.save(QStringLiteral("%1/%2-%3.png")
                          .arg(QString::fromLocal8Bit(dir))
                          .arg(static_cast<int>(scale_factor() * 100))
                          .arg(what));
        }
    }

    std::filesystem::path data_;
    std::unique_ptr<AgentApp> app_;
};

TEST_F(ScalingTest, WindowRunsAtTheDisplayScaleAndFitsTheScreen) {
    EXPECT_NEAR(app_->devicePixelRatioF(), scale_factor(), 0.01);
    const QRect available = app_->screen()->availableGeometry();
    EXPECT_TRUE(available.contains(app_->geometry())) << "window larger than the screen";
    // The minimum is in logical pixels, so on the display it grows with the scale.
    EXPECT_EQ(app_->minimumSize(), QSize(1000, 680));
    EXPECT_EQ(app_->windowHandle()->minimumSize(), QSize(1000, 680));
}

TEST_F(ScalingTest, EveryScreenIsSharpAndShowsItsTextWhole) {
    screens::AuthScreen* auth = app_->auth_root();
    ASSERT_NE(auth, nullptr);
    look_at(app_.get(), QStringLiteral("sign-in"));

    ASSERT_NE(auth->btn_anonymous, nullptr);
    auth->btn_anonymous->invoke();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app_->shell() != nullptr; }, 10000));
    for (const char* page : {"test", "monitor", "journal", "updates", "settings"}) {
        app_->shell()->show_page(page);
        look_at(app_.get(), QString::fromLatin1(page));
    }

    screens::ConfirmDialog dialog(app_.get(), *app_->tm, QStringLiteral("Выйти из аккаунта?"),
                                  QStringLiteral("Локальные токены будут удалены."));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    look_at(&dialog, QStringLiteral("confirm"));
}

}  // namespace
}  // namespace nimbrel::app
