/*
 * Checks the speed gauge and the speed graph by comparing their pure calculations and their
 * rendered images with worked numbers. Setters leave a pending frame behind, and the image catches
 * up when the frame timer fires or redraw() is called, so tests fire timers by hand before probing
 * pixels. The gauge has a second timer that eases the displayed value and runs only between
 * start() and stop(). The last test covers lifetime: timers and theme subscriptions must end with
 * their widget, in either order of destruction with the theme manager.
 */
#include <gtest/gtest.h>

#include <QPointer>
#include <memory>

#include "speed_display.h"
#include "speed_graph.h"
#include "test_support.h"
#include "theme_manager.h"

namespace nimbrel::ui {
namespace {

using namespace testing;

// A 400 × 120 gauge: bar from x 24 to 376, rows 68–82.
constexpr int BAR_Y = 75, X0 = 24, X1 = 376;

TEST(SpeedDisplay, TextsAndFillThresholds) {
    struct Case {
        double value;
        const char* main;
        const char* unit;
        double fill;  // logical pixels on a 352-px bar
    };
    // The fill is linear up to 1000: 99.96 gives 352 × 0.09996 = 35.1859 px. A small value gets
    // either nothing (2) or a minimum of 14 px (2.5, which would be 0.88 px). Text keeps one
    // decimal below 100, so 99.96 reads "100.0" while 100 reads "100". The larger unit starts
    // above 1000, not at it.
    const Case cases[] = {
        {0, "0.0", "Мбит/с", 0},         {2, "2.0", "Мбит/с", 0},
        {2.5, "2.5", "Мбит/с", 14},      {99.96, "100.0", "Мбит/с", 35.1859},
        {100, "100", "Мбит/с", 35.2},    {1000, "1000", "Мбит/с", 352},
        {1000.4, "1.00", "Гбит/с", 352}, {-5, "0.0", "Мбит/с", 0},
    };
    ThemeManager tm(true);
    SpeedDisplay g(nullptr, tm, {400, 120});
    const Palette& p = tm.palette();
    for (const auto& c : cases) {
        // The clamp to zero is made here for the text, while fraction_of receives the raw value
        // and has to cope with -5 itself.
        const auto [main, unit] = SpeedDisplay::texts_for(std::max(0.0, c.value), QStringLiteral("Мбит/с"));
        EXPECT_EQ(main, QString::fromUtf8(c.main)) << c.value;
        EXPECT_EQ(unit, QString::fromUtf8(c.unit)) << c.value;
        EXPECT_NEAR(SpeedDisplay::fill_length(SpeedDisplay::fraction_of(c.value), X1 - X0), c.fill, 1e-3) << c.value;

        g.set_value(c.value, true);
        ASSERT_TRUE(fire(g.frame_timer())) << c.value;
        const QImage& img = g.image();
        ASSERT_EQ(img.size(), QSize(400, 120));
        // Seven pixels in is the middle of the shortest 14-px fill, so any drawn fill covers this
        // point.
        const bool filled_start = !near(pixel(img, X0 + 7, BAR_Y), p.track, 12);
        EXPECT_EQ(filled_start, c.fill > 0) << c.value;
        // Just past the end of a short fill the track must show again, which bounds the fill from
        // above. For 35.2 px the probe is at x 24 + 35 + 4 = 63.
        if (c.fill > 0 && c.fill < 100) {
            EXPECT_TRUE(near(pixel(img, X0 + static_cast<int>(c.fill) + 4, BAR_Y), p.track, 4)) << c.value;
        }
        if (c.fill >= 352) {
            EXPECT_FALSE(near(pixel(img, X1 - 6, BAR_Y), p.track, 12)) << c.value;
        }
    }
}

TEST(SpeedDisplay, AnimationEasesTowardTheLatestTarget) {
    ThemeManager tm;
    SpeedDisplay g(nullptr, tm, {400, 120});
    // Before start(), animate_to must neither arm a timer nor render.
    const int renders = g.render_count();
    g.animate_to(500);
    EXPECT_FALSE(g.anim_timer()->isActive());
    EXPECT_FALSE(g.frame_timer()->isActive());
    EXPECT_EQ(g.render_count(), renders);

    g.start();
    g.animate_to(500);
    EXPECT_TRUE(g.animating());
    // The first step covers 34 % of the way: 500 × 0.34 = 170.
    EXPECT_NEAR(g.display(), 170, 1e-9);  // the first step is immediate
    g.animate_to(800);                    // new target, same chain
    int steps = 0;
    // The loop ends when the animation timer is no longer armed. From 170 to 800 is 630; if each
    // step again covers 34 %, the rest falls below 1 after 16 steps, well within the bounds below.
    while (fire(g.anim_timer()))
        ++steps;
    EXPECT_FALSE(g.animating());
    // Compared exactly, so the animation has to land on the target instead of only coming close.
    EXPECT_EQ(g.display(), 800);
    EXPECT_GT(steps, 5);
    EXPECT_LT(steps, 30);
    EXPECT_EQ(g.frame_timer()->interval(), 40);
    EXPECT_TRUE(g.frame_timer()->isActive());  // one pending frame for all those steps

    // Not instant while running: the value is only recorded.
    g.set_value(123);
    EXPECT_EQ(g.display(), 800);

    // Starts a new chain so that stop() has pending work to cancel; the picture stays as last
    // drawn.
    g.animate_to(100);
    const QImage before = g.image();
    g.stop();
    EXPECT_FALSE(g.anim_timer()->isActive());
    EXPECT_FALSE(g.frame_timer()->isActive());
    EXPECT_EQ(g.image(), before);
    // An instant value still schedules a frame after stop(), and 1000 fills the bar to its right
    // end.
    g.set_value(1000, true);
    ASSERT_TRUE(fire(g.frame_timer()));
    EXPECT_FALSE(near(pixel(g.image(), X1 - 6, BAR_Y), tm.palette().track, 12));
}

TEST(SpeedDisplay, NominalSizeAndPhaseColour) {
    ThemeManager tm(true);
    // A requested 150 × 60 is raised to the minimum canvas of 200 × 96.
    SpeedDisplay small(nullptr, tm, {150, 60});
    EXPECT_EQ(small.canvas_size(), QSize(200, 96));
    EXPECT_EQ(small.image().size(), QSize(200, 96));

    SpeedDisplay g(nullptr, tm, {400, 120});
    g.set_phase(QStringLiteral("ЗАГРУЗКА"));
    EXPECT_EQ(g.phase_color_now(), QStringLiteral("#7f868f"));
    g.set_phase(QStringLiteral("ЗАГРУЗКА"), "#35C77E");
    // The phase colour is shifted for contrast by theme: 12 % lighter on dark, 8 % darker on
    // light.
    EXPECT_EQ(g.phase_color_now(), QString::fromStdString(Palette::lighten("#35C77E", 0.12)));
    tm.set_dark(false);
    g.set_phase(QStringLiteral("ОТДАЧА"));
    EXPECT_EQ(g.phase_color_now(), QString::fromStdString(Palette::darken("#66717F", 0.08)));
    // Without its own background the gauge follows the new surface at once.
    EXPECT_TRUE(near(pixel(g.image(), 2, 2), "#FFFFFF"));
}

TEST(SpeedGraph, SmoothingPassesThroughSamples) {
    for (int n : {2, 3, 10}) {
        std::vector<QPointF> pts;
        for (int i = 0; i < n; ++i)
            pts.emplace_back(i * 10.0, (i % 3) * 7.0);
        const auto curve = SpeedGraph::smooth(pts);
        // Three or more points get 8 curve points per segment plus the final one: 3 give 17 and 10
        // give 73. Two points are returned as they are.
        ASSERT_EQ(static_cast<int>(curve.size()), n < 3 ? n : 8 * (n - 1) + 1) << n;
        for (int i = 0; i < n; ++i) {
            // Sample i sits at index 8 × i of the curve, so smoothing may bend the line between
            // samples but not move them.
            const QPointF at = curve[n < 3 ? i : std::min<size_t>(8 * i, curve.size() - 1)];
            EXPECT_NEAR(at.x(), pts[i].x(), 1e-9);
            EXPECT_NEAR(at.y(), pts[i].y(), 1e-9);
        }
    }
}

TEST(SpeedGraph, PeakLabelsCaptionAndSampleLimit) {
    struct Case {
        std::vector<double> samples;
        const char* label;
        int vertices;
    };
    // Fewer than two samples draw nothing. The peak has a floor of 1, as the all-zero row shows.
    // The G form is chosen from the raw value before rounding: 999.6 reads "1000", but 1000 reads
    // "1.00G".
    const Case cases[] = {
        {{}, "", 0},
        {{42}, "", 0},
        {{10, 20}, "пик 20", 2},
        {{0, 0, 0}, "пик 1", 17},
        {{500, 999.6}, "пик 1000", 2},
        {{1000, 3}, "пик 1.00G", 2},
        {{1, 1500, 2, 3}, "пик 1.50G", 25},
    };
    ThemeManager tm;
    for (const auto& c : cases) {
        SpeedGraph g(nullptr, tm, {400, 100});
        for (double v : c.samples)
            g.add(v);
        g.redraw();
        EXPECT_EQ(g.peak_label(), QString::fromUtf8(c.label));
        EXPECT_EQ(g.last_vertex_count(), c.vertices);
    }

    SpeedGraph g(nullptr, tm);
    // Adds 0 to 170, one more than the limit of 170, so the oldest sample, 0, drops out and 1
    // comes first.
    for (int i = 0; i < 171; ++i)
        g.add(i);
    EXPECT_EQ(g.points().size(), 170u);
    EXPECT_EQ(g.points().front(), 1);
    // Negative samples are stored as 0.
    g.add(-4);
    EXPECT_EQ(g.points().back(), 0);
    // An unknown colour token falls back to the accent.
    g.set_color("no-such-token");
    EXPECT_EQ(g.graph_color(), tm.palette().accent);
    g.set_color("success");
    EXPECT_EQ(g.graph_color(), tm.palette().success);
    g.clear();
    EXPECT_TRUE(g.points().empty());
    EXPECT_EQ(g.frame_timer()->interval(), 50);
}

TEST(SpeedGraph, EqualSamplesDrawAtHalfHeight) {
    ThemeManager tm(true);
    SpeedGraph g(nullptr, tm, {400, 100});
    g.add(5);
    g.add(5);
    g.redraw();
    // Scale top is 10, so the line lies halfway down the 74-px plot: y = 14 + 37.
    const QImage& img = g.image();
    EXPECT_TRUE(near(pixel(img, 200, 51), tm.palette().accent, 40));
    // Seven pixels above and below the line the accent must be absent, which pins down both its
    // position and its thinness.
    EXPECT_FALSE(near(pixel(img, 200, 44), tm.palette().accent, 40));
    EXPECT_FALSE(near(pixel(img, 200, 58), tm.palette().accent, 40));
}

TEST(SpeedWidgets, LateTimersAndThemeCallbacksOfDestroyedWidgetsAreHarmless) {
    ThemeManager tm;
    // Taken before the widgets exist: after they are deleted the count has to return to it, or the
    // manager would keep callbacks into freed objects.
    const auto baseline = tm.subscriber_count();
    QPointer<SpeedDisplay> gauge = new SpeedDisplay(nullptr, tm);
    QPointer<SpeedGraph> graph = new SpeedGraph(nullptr, tm);
    gauge->start();
    gauge->animate_to(300);
    graph->add(1);
    graph->add(2);
    // QPointer turns null when its object is destroyed, so these show whether the timers went with
    // their widgets.
    const QPointer<QTimer> timers[] = {gauge->anim_timer(), gauge->frame_timer(), graph->frame_timer()};
    for (const auto& t : timers)
        EXPECT_TRUE(t && t->isActive());
    delete gauge;
    delete graph;
    for (const auto& t : timers)
        EXPECT_TRUE(t.isNull());  // pending steps die with their widget
    // Gives anything still queued a chance to run after the deletion; the theme change then
    // exercises whatever callbacks are left.
    QCoreApplication::processEvents();
    tm.set_dark(false);
    EXPECT_EQ(tm.subscriber_count(), baseline);

    // The manager may even go first.
    auto owner = std::make_unique<ThemeManager>();
    // Deleting the graph after its manager must not reach back into the manager to unsubscribe.
    auto* orphan = new SpeedGraph(nullptr, *owner);
    owner.reset();
    delete orphan;
}

}  // namespace
}  // namespace nimbrel::ui
