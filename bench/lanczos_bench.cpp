// The gauge reduces a 1760 × 344 working canvas to 880 × 172 on every frame (25 per second during a
// measurement). Compares the separable reducer with pixman's separable-convolution Lanczos-3 on that frame.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "lanczos_reducer.h"
#include "pixman_lanczos.h"

namespace {

// Paints a fixed frame in the shape of the gauge: a track, a gradient fill over part of it and a
// large bold number. Both benchmarks call it before their timed loop, so the drawing costs nothing
// in the results and the two reducers start from the same pixels.
QImage gauge_frame() {
    QImage img(1760, 344, QImage::Format_RGB32);
    img.fill(QColor("#171B22"));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(48, 0, 1712, 0);
    g.setColorAt(0, QColor("#4C9AFF"));
    g.setColorAt(1, QColor("#7FB6FF"));
    QPainterPath bar;
    bar.addRoundedRect(QRectF(48, 240, 1664, 28), 14, 14);
    p.fillPath(bar, QColor("#2A3140"));
    QPainterPath fill;
    fill.addRoundedRect(QRectF(48, 240, 1100, 28), 14, 14);
    p.fillPath(fill, g);
    p.setPen(QColor("#F5F7FA"));
    QFont font;
    font.setPixelSize(112);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QPointF(48, 200), QStringLiteral("612.4"));
    p.end();
    return img;
}

void BM_Separable(benchmark::State& state) {
    const QImage src = gauge_frame();
    nimbrel::ui::LanczosReducer reducer(1760, 344, 880, 172);
    QImage dst(880, 172, QImage::Format_RGB32);
    for (auto _ : state) {
        reducer.run(src.constBits(), src.bytesPerLine(), dst.bits(), dst.bytesPerLine(), 3);
        benchmark::DoNotOptimize(dst.bits());
    }
}

void BM_Pixman(benchmark::State& state) {
    const QImage src = gauge_frame();
    // Built once outside the loop, so only run() is timed. The argument comes from the
    // registration below, giving one series for 4 and one for 8.
    nimbrel::ui::reference::PixmanLanczos pixman(src, 880, 172, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pixman.run();
        benchmark::DoNotOptimize(pixman.result().constBits());
    }
}

}  // namespace

BENCHMARK(BM_Separable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pixman)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Has to come before QGuiApplication, which picks its platform plugin while being constructed.
    // A platform named in the environment is kept; an unset or empty one becomes offscreen, so no
    // display is needed.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);  // for the font used to draw the frame
    // Qt has already taken its own options out of argv here, which leaves the benchmark flags.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
