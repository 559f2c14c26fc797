// The sign-in screen as the window changes size: the first frame at the new size already shows the card and
// its fields drawn for that size.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <cstdlib>
#include <memory>

#include "aa_card.h"
#include "aa_entry.h"
#include "auth_screen.h"
#include "color.h"
#include "theme_manager.h"

namespace nimbrel::screens {
namespace {

int distance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The first and last column of a row where the frame differs from `around`: a field's outline on its panel.
std::pair<int, int> drawn_span(const QImage& frame, int y, int from, int to, const QColor& around) {
    int first = -1, last = -1;
    for (int x = std::max(0, from); x <= std::min(frame.width() - 1, to); ++x) {
        if (distance(frame.pixelColor(x, y), around) <= 6) continue;
        if (first < 0) first = x;
        last = x;
    }
    return {first, last};
}

TEST(AuthScreenResize, FirstFrameAtANewSizeShowsCardAndFieldsDrawnForIt) {
    struct Case {
        const char* name;
        bool dark;
        QSize from, to;
    };
    const Case cases[] = {
        {"grow, light", false, {700, 600}, {1400, 780}},
        {"grow, dark", true, {760, 620}, {1366, 740}},
        {"shrink, light", false, {1400, 780}, {900, 640}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui::ThemeManager tm{c.dark};
        const ui::Palette& p = tm.palette();
        auto window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* screen = new AuthScreen(window.get(), tm, {}, {});
        layout->addWidget(screen);
        window->resize(c.from);
        window->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen->card->image().size() == screen->card->size(); }));

        // Resized and grabbed with no turn of the event loop in between: what the next frame would show.
        window->resize(c.to);
        ASSERT_EQ(screen->size(), c.to);
        const QImage frame = window->grab().toImage();

        const QRect card(screen->card->mapTo(window.get(), QPoint(0, 0)), screen->card->size());
        const int mid = card.center().y();
        // Inside the card's padding only its own picture shows: the fill, not the window behind.
        for (const int x : {card.left() + 3, card.right() - 3})
            EXPECT_LE(distance(frame.pixelColor(x, mid), ui::qcolor(p.surface)), 3) << "card column " << x;

        const QLabel* heading = nullptr;
        for (const QLabel* label : screen->auth_body->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (label->text() == QStringLiteral("Авторизация в один шаг")) heading = label;
        ASSERT_NE(heading, nullptr);
        const int text_left = heading->mapTo(window.get(), QPoint(0, 0)).x();
        for (ui::AAEntry* entry : {screen->entry_email, screen->entry_pass}) {
            const QRect box(entry->mapTo(window.get(), QPoint(0, 0)), entry->size());
            const auto [left, right] =
                drawn_span(frame, box.center().y(), box.left() - 30, box.right() + 30, ui::qcolor(p.surface));
            // The field's outline starts under the heading and ends at the column's right edge.
            EXPECT_NEAR(left, text_left, 1) << entry->placeholder()->text().toStdString();
            EXPECT_NEAR(right, box.right(), 1) << entry->placeholder()->text().toStdString();
            // The caption and the text field keep their 13-px inset from the drawn outline, and span the field.
            EXPECT_EQ(entry->placeholder()->mapTo(window.get(), QPoint(0, 0)).x(), left + 13);
            EXPECT_EQ(entry->field()->width(), box.width() - 26);
        }
    }
}

}  // namespace
}  // namespace nimbrel::screens
