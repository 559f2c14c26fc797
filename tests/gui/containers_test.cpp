/*
 * Checks the geometry, colours and lifetime of toasts, scrollbars, cards and factory-made labels,
 * and the drawing helpers that produce rounded and text images. Widgets are built on a plain
 * parent, changed through their own calls, and then read back as sizes, properties or single
 * pixels. Timers are fired by hand and deferred deletions flushed explicitly, so no test sits out
 * a real delay. The pixel checks take a tolerance where edges are smoothed, and 0 where the colour
 * must match exactly.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include "aa_card.h"
#include "aa_scrollbar.h"
#include "aa_text.h"
#include "supersample.h"
#include "test_support.h"
#include "text_image.h"
#include "theme_manager.h"
#include "toast.h"
#include "typography.h"
#include "widgets.h"

namespace nimbrel::ui {
namespace {

using namespace testing;

// Members are destroyed in reverse order, so the window and the widgets it owns go before the
// theme manager. The fixed 900 by 700 size is what the position check in the first test counts on.
class ToastTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window.resize(900, 700);
        window.show();
    }
    ThemeManager tm;
    QWidget window;
};

TEST_F(ToastTest, MeasuresFollowTheText) {
    struct Case {
        const char* title;
        QString message;
        int width;  // 0: not checked
        int height;
        int lines;
    };
    // Forty words need more than four lines at toast width, which makes this the case for the line
    // limit.
    QString five_lines;
    for (int i = 0; i < 40; ++i)
        five_lines += QStringLiteral("слово ");
    const QString giant_word(80, QLatin1Char('m'));
    // One line gives a height of 68 and each further line adds 15, so four lines give 68 + 3 * 15
    // = 113. An empty message still counts as one line. The 80-letter word has no place to break
    // and stays on one line; its width depends on the font and is left unchecked.
    const Case cases[] = {
        {"Готово", QString(), 230, 68, 1},
        {"Обновление", five_lines, 268, 113, 4},
        {"Ошибка", QStringLiteral("Нет соединения"), 230, 68, 1},
        {"Очень длинный заголовок уведомления, который не помещается в карточку", QStringLiteral("Коротко"), 360, 68,
         1},
        {"Слово", giant_word, 0, 68, 1},
    };
    for (const auto& c : cases) {
        // A QPointer, because a closed toast is deleted later and a raw pointer would dangle.
        QPointer<Toast> t = new Toast(&window, tm, QString::fromUtf8(c.title), c.message);
        EXPECT_EQ(t->height(), c.height) << c.title;
        if (c.width) {
            EXPECT_EQ(t->width(), c.width) << c.title;
        }
        EXPECT_EQ(t->lines().size(), c.lines) << c.title;
        EXPECT_EQ(t->image().size(), t->size());
        // QRect::bottomRight() is the last pixel inside the rectangle, hence the extra 1: a 24-px
        // margin puts it at (875, 675).
        EXPECT_EQ(t->geometry().bottomRight(), QPoint(900 - 24 - 1, 700 - 24 - 1));
        t->close();
    }
}

TEST_F(ToastTest, OneAtATimeAndClosing) {
    QPointer<Toast> first = new Toast(&window, tm, "Один", "", "success");
    EXPECT_EQ(first->bar_color(), tm.palette().success);
    QPointer<QTimer> first_timer = first->close_timer();
    EXPECT_EQ(first_timer->interval(), 3500);
    EXPECT_TRUE(first_timer->isActive());

    QPointer<Toast> second = new Toast(&window, tm, "Два", "", "unknown-kind");
    EXPECT_EQ(second->bar_color(), tm.palette().accent);
    EXPECT_EQ(Toast::current(), second.data());
    // Carries out the pending deleteLater() calls now, as no event loop is running here. The new
    // toast is already current before the old one is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(first_timer.isNull());  // a replaced toast's timer can never fire

    // The bar is on the left edge, the window background beyond the rounded corners.
    const QImage& img = second->image();
    EXPECT_TRUE(near(pixel(img, 2, img.height() / 2), tm.palette().accent, 4));
    EXPECT_TRUE(near(pixel(img, 0, 0), tm.palette().bg, 4));

    // Fires the timer instead of waiting out its 3500 ms. The toast stops being current at once,
    // while the object itself lives until the deferred deletion.
    ASSERT_TRUE(fire(second->close_timer()));
    EXPECT_EQ(Toast::current(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(second.isNull());

    QPointer<Toast> clicked = new Toast(&window, tm, "Три", "", "error");
    EXPECT_EQ(clicked->bar_color(), tm.palette().danger);
    send_mouse(clicked, QEvent::MouseButtonPress);
    EXPECT_EQ(Toast::current(), nullptr);
}

TEST(Toast, WrapKeepsFourLinesAndLongWords) {
    const QFont* face = load_font(30);
    // Blank text gives one empty line, not an empty list, which is why a toast without a message
    // still reports one line.
    EXPECT_EQ(Toast::wrap(QStringLiteral("   "), face, 100), QStringList{QString()});
    const QStringList one = Toast::wrap(QStringLiteral("короткий текст"), face, 10000);
    EXPECT_EQ(one, QStringList{QStringLiteral("короткий текст")});
    // At a width of 1 px no word fits, yet each is kept whole on its own line. Seven words would
    // make seven lines; the last three are dropped with no ellipsis.
    const QStringList words = Toast::wrap(QStringLiteral("a b c d e f g"), face, 1);
    EXPECT_EQ(words, (QStringList{"a", "b", "c", "d"}));
}

TEST(AAScrollbar, HandleGeometry) {
    struct Case {
        double first, last;
        bool shown;
        int top, height;
    };
    // With everything visible the handle is hidden. The last row would be 0.05 * 400 = 20 px high
    // and is raised to the minimum of 28. Its top then follows the free track: 0.25 / 0.95 of the
    // remaining 372 px is 97.9, cut to 97.
    const Case cases[] = {
        {0, 1, false, 0, 0},
        {0, 0.5, true, 0, 200},
        {0.5, 1, true, 200, 200},
        {0.25, 0.3, true, 97, 28},
    };
    ThemeManager tm;
    QWidget parent;
    AAScrollbar bar(&parent, tm, nullptr);
    bar.resize(6, 400);
    for (const auto& c : cases) {
        bar.set(c.first, c.last);
        // isHidden() and not isVisible(): the parent is never shown, so isVisible() would be false
        // for every row.
        EXPECT_EQ(!bar.handle()->isHidden(), c.shown) << c.first << "-" << c.last;
        if (!c.shown) continue;
        EXPECT_EQ(bar.handle()->geometry(), QRect(0, c.top, 6, c.height)) << c.first << "-" << c.last;
    }
}

TEST(AAScrollbar, DraggingMovesTheAreaByBarHeightsTimesVisibleFraction) {
    ThemeManager tm;
    QWidget window;
    window.resize(300, 400);
    QScrollArea area(&window);
    // Without a frame the viewport gets the full 400 px, so 400 of 4000 px makes the visible
    // fraction 0.1.
    area.setFrameShape(QFrame::NoFrame);
    area.setGeometry(0, 0, 300, 400);
    auto* content = new QWidget;
    content->setFixedSize(280, 4000);
    area.setWidget(content);
    AAScrollbar bar(&window, tm, &area);
    bar.setGeometry(294, 0, 6, 400);
    window.show();
    // Lets the area settle its scroll range before the fractions are read.
    QCoreApplication::processEvents();
    const double visible = bar.last() - bar.first();
    ASSERT_NEAR(visible, area.viewport()->height() / 4000.0, 1e-3);
    ASSERT_NEAR(visible, 0.1, 0.01);
    EXPECT_EQ(area.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // 100 px on a 400-px bar is a quarter of a bar: a quarter of the visible fraction.
    bar._press(1000);
    // Only the difference from the press position counts, so the numbers may lie outside the bar.
    // Here 0.25 * 0.1 moves the area by 0.025, which is 100 of its 4000 px.
    bar._drag(1100);
    EXPECT_NEAR(bar.first(), 0.25 * visible, 1e-3);
    EXPECT_NEAR(area.verticalScrollBar()->value(), 0.25 * visible * 4000, 1);
    // Overshooting is clamped at both ends: first stops at 0, and at 1 - visible, about 0.9, where
    // the handle touches the last pixel row, 399.
    bar._drag(-5000);
    EXPECT_EQ(bar.first(), 0);
    bar._drag(100000);
    EXPECT_NEAR(bar.first(), 1 - visible, 1e-3);
    bar._release();
    EXPECT_EQ(bar.handle()->geometry().bottom(), 399);

    // The area's own scrolling reports back to the bar.
    area.verticalScrollBar()->setValue(0);
    EXPECT_EQ(bar.handle()->y(), 0);
}

TEST(AACard, FactoryDefaultsFillOverrideAndTheme) {
    ThemeManager tm(true);
    Widgets w(tm);
    QWidget parent;
    parent.setProperty("bg", "#0E1116");
    // Parent and card are shown first because Qt holds back the resize event of a hidden widget,
    // and the render timer below depends on it.
    parent.show();
    AACard* card = w.card(&parent);
    card->show();
    EXPECT_EQ(card->layout()->contentsMargins(), QMargins(6, 6, 6, 6));
    EXPECT_EQ(card->radius(), 14);
    EXPECT_TRUE(card->has_border());
    EXPECT_EQ(card->fill(), "#171B22");
    EXPECT_EQ(card->background(), "#0E1116");
    // The body carries the card's fill as its own "bg", the property resolve_bg() reads for a
    // widget's background.
    EXPECT_EQ(card->body()->property("bg").toString(), QStringLiteral("#171B22"));

    card->resize(200, 100);
    ASSERT_TRUE(card->render_timer()->isActive());
    EXPECT_EQ(card->render_timer()->interval(), 24);
    fire(card->render_timer());
    const QImage& img = card->image();
    ASSERT_EQ(img.size(), QSize(200, 100));
    EXPECT_TRUE(near(pixel(img, 100, 0), "#1E232C", 6));  // border_soft outline
    EXPECT_TRUE(near(pixel(img, 100, 50), "#171B22"));
    EXPECT_TRUE(near(pixel(img, 0, 0), "#0E1116", 6));  // background beyond the corner

    // The override is drawn at once but lasts only until the theme switch below, which puts the
    // palette's fill back.
    card->configure({.fill_color = "#FF0000"});
    EXPECT_TRUE(near(pixel(card->image(), 100, 50), "#FF0000"));
    tm.set_dark(false);
    EXPECT_EQ(card->fill(), "#FFFFFF");
    EXPECT_TRUE(near(pixel(card->image(), 100, 50), "#FFFFFF"));

    AACard* elevated = w.card(&parent, {.elevated = true});
    EXPECT_EQ(elevated->fill(), tm.palette().surface2);
    // An unknown fill key falls back to the plain surface colour.
    AACard* odd = w.card(&parent, {.fill_key = "nope"});
    EXPECT_EQ(odd->fill(), tm.palette().surface);
}

TEST(Factory, LabelsMetricCardAndTextLabel) {
    ThemeManager tm(true);
    Widgets w(tm);
    QWidget parent;
    const Palette& p = tm.palette();
    struct Case {
        QLabel* label;
        const char* color;
        int points;
        bool bold;
    };
    const Case cases[] = {
        {w.h1(&parent, "h1"), "#F5F7FA", 21, true},           {w.h2(&parent, "h2"), "#F5F7FA", 14, true},
        {w.section_title(&parent, "s"), "#4C9AFF", 12, true}, {w.body(&parent, "b"), "#8A929E", 11, false},
        {w.muted(&parent, "m"), "#C7CDD6", 10, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.label->palette().color(QPalette::WindowText), QColor(c.color)) << c.label->text().toStdString();
        EXPECT_EQ(c.label->font().pointSize(), c.points);
        EXPECT_EQ(c.label->font().bold(), c.bold);
    }
    EXPECT_EQ(w.body(&parent, "b", 300)->maximumWidth(), 300);

    // An unknown accent token falls back to the palette's accent, and the value shows a dash until
    // one is set.
    MetricCard* m = w.metric(&parent, QStringLiteral("ПИНГ"), QStringLiteral("мс"), "no-such-token");
    EXPECT_EQ(m->caption_label()->font().pointSize(), 10);
    EXPECT_EQ(m->value_label()->text(), QStringLiteral("—"));
    EXPECT_EQ(m->property("value_label").value<QObject*>(), m->value_label());
    EXPECT_TRUE(m->strip()->styleSheet().contains(QString::fromStdString(p.accent)));

    AAText title(&parent, tm, QStringLiteral("Настройки"), {.bg = "#0E1116"});
    // The label must be exactly as large as the image of the same bold text at size 22, and must
    // grow when the text does.
    const QImage expected = text_image({{QStringLiteral("Настройки"), p.text, true}}, 22, "#0E1116");
    EXPECT_EQ(title.size(), expected.size());
    title.set_text(QStringLiteral("Настройки и обновления"));
    EXPECT_GT(title.width(), expected.width() + 50);
}

TEST(Drawing, RoundedImagesTextImagesAndBackgrounds) {
    // Sizes below 2 are raised to 2 in both directions.
    EXPECT_EQ(rounded_image(1, 1, 5, "#FF0000").size(), QSize(2, 2));
    // With no backdrop colour given, the corners are filled too, in spite of the radius of 8.
    const QImage plain = rounded_image(30, 20, 8, "#336699");
    EXPECT_TRUE(near(pixel(plain, 0, 0), "#336699", 0));
    EXPECT_TRUE(near(pixel(plain, 29, 19), "#336699", 0));
    // An outline width of 0 draws no outline, even though a colour for it is passed.
    const QImage no_outline = rounded_image(30, 20, 0, "#336699", "#FFFFFF", 0, "#000000");
    EXPECT_TRUE(near(pixel(no_outline, 0, 10), "#336699", 0));
    const QImage outlined = rounded_image(30, 20, 8, "#336699", "#FFFFFF", 1, "#000000");
    // A 1-px outline on the outermost pixel, softened a little by the filter but not smeared inward.
    EXPECT_TRUE(near(pixel(outlined, 0, 10), "#FFFFFF", 40));
    EXPECT_TRUE(near(pixel(outlined, 2, 10), "#336699", 6));
    EXPECT_TRUE(near(pixel(outlined, 0, 0), "#000000", 10));

    const QImage empty = text_image({}, 12, "#123456");
    EXPECT_GE(empty.width(), 3);
    EXPECT_GE(empty.height(), 3);
    EXPECT_TRUE(near(pixel(empty, 1, 1), "#123456", 0));
    const std::vector<TextRun> runs = {{"Nim", "#FFFFFF", true}, {"brel", "#4C9AFF", true}};
    // The last argument widens the image by that many pixels in total, not per side.
    EXPECT_EQ(text_image(runs, 19, "#000000", false, 4).width(), text_image(runs, 19, "#000000").width() + 4);

    ThemeManager tm(true);
    QWidget parent;
    // With neither property set, the theme's own background is used.
    EXPECT_EQ(resolve_bg(&parent, tm), "#0E1116");
    // A "transparent" fg_color is passed over in favour of bg.
    parent.setProperty("fg_color", "transparent");
    parent.setProperty("bg", "#171B22");
    EXPECT_EQ(resolve_bg(&parent, tm), "#171B22");
    // A list holds the light colour first and the dark one second. In the dark theme the second
    // equals bg here, so it is the switch to light that shows the list being read ahead of bg.
    parent.setProperty("fg_color", QStringList{"#FFFFFF", "#171B22"});
    EXPECT_EQ(resolve_bg(&parent, tm), "#171B22");
    tm.set_dark(false);
    EXPECT_EQ(resolve_bg(&parent, tm), "#FFFFFF");
}

}  // namespace
}  // namespace nimbrel::ui
