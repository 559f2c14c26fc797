// nimbrel-gallery: every design-system widget in one window, in either theme.
//   nimbrel-gallery [--theme dark|light] [--screenshot FILE]
// With --screenshot the window is rendered off screen to a PNG and the program exits.
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QPixmap>
#include <cstdio>

#include "gallery_window.h"
#include "theme_manager.h"

int main(int argc, char** argv) {
    bool screenshot = false;
    for (int i = 1; i < argc; ++i)
        if (QByteArray(argv[i]) == "--screenshot") screenshot = true;
    if (screenshot && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption theme({"t", "theme"}, "dark or light", "theme", "dark");
    QCommandLineOption shot({"s", "screenshot"}, "render to this PNG file and exit", "file");
    parser.addOption(theme);
    parser.addOption(shot);
    parser.process(app);
    const QString which = parser.value(theme);
    if (which != "dark" && which != "light") {
        std::fprintf(stderr, "--theme must be dark or light\n");
        return 2;
    }

    nimbrel::ui::ThemeManager tm(which == "dark");
    tm.apply_appearance();
    nimbrel::ui::GalleryWindow window(tm);
    window.resize(1240, 860);
    window.show();
    window.show_sample_toast();

    if (!parser.isSet(shot)) return app.exec();

    // Let the cards' coalesced renders and the gauge's throttled frame land before grabbing.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 300)
        app.processEvents(QEventLoop::AllEvents, 20);
    if (!window.grab().save(parser.value(shot), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(parser.value(shot)));
        return 1;
    }
    return 0;
}
