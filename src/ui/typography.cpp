/*
 * Chooses fonts and measures text for two uses: `f` makes point-sized fonts for widgets, and
 * `load_font` supplies pixel-sized faces for drawing into images. `f` picks a family by name from
 * those installed, while `load_font` first tries font files in the Windows folder and then falls
 * back to the text family. Lookups are kept in function-local static maps that have no lock, so
 * calls belong on one thread.
 */
#include "typography.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <cmath>
#include <map>
#include <optional>
#include <span>

namespace nimbrel::ui {

namespace {

QString system_fonts_folder() {
    const QByteArray windir = qgetenv("WINDIR");
    const QString root = windir.isEmpty() ? QStringLiteral("C:\\Windows") : QString::fromLocal8Bit(windir);
    return QDir(root).filePath(QStringLiteral("Fonts"));
}

// Families registered from font files, so each file is added to the database once.
std::optional<QString> family_of_file(const QString& path) {
    // Failures are stored too, as an empty optional, so a file that is missing or cannot be loaded
    // is not tried again.
    static std::map<QString, std::optional<QString>> loaded;
    auto it = loaded.find(path);
    if (it != loaded.end()) return it->second;
    std::optional<QString> family;
    if (QFileInfo::exists(path)) {
        const int id = QFontDatabase::addApplicationFont(path);
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList{};
        if (!families.isEmpty()) family = families.first();
    }
    loaded.emplace(path, family);
    return family;
}

}  // namespace

QString font_family(bool display) {
    // The first answer per flag is final, including the plain FONT_FAMILY chosen while no
    // QGuiApplication exists, so the first call belongs after the application is created.
    static std::map<bool, QString> cache;
    auto it = cache.find(display);
    if (it != cache.end()) return it->second;
    QString chosen = QString::fromLatin1(FONT_FAMILY);
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QStringList installed = QFontDatabase::families();
        auto pick = [&](const auto& candidates) {
            for (const char* name : candidates)
                if (installed.contains(QString::fromLatin1(name), Qt::CaseInsensitive))
                    return QString::fromLatin1(name);
            return QString::fromLatin1(FONT_FAMILY);
        };
        chosen = display ? pick(FONT_DISPLAY) : pick(FONT_TEXT);
    }
    cache.emplace(display, chosen);
    return chosen;
}

QFont f(double size, bool bold) {
    // The size is truncated before the minimum applies: 9 becomes 10, and 19.9 becomes 19 and so
    // keeps the text family.
    const int pt = std::max(10, static_cast<int>(std::trunc(size)));
    QFont font(font_family(pt >= 20), pt, bold ? QFont::Bold : QFont::Normal);
    return font;
}

const QFont* load_font(double size, bool bold) {
    static std::map<std::pair<int, bool>, std::optional<QFont>> cache;
    const int px = static_cast<int>(std::trunc(size));
    const auto key = std::make_pair(px, bold);
    auto it = cache.find(key);
    // Sizes share an entry once truncated, so 22 and 22.9 both use 22. An empty entry records that
    // no face was available and keeps returning nullptr.
    if (it != cache.end()) return it->second ? &*it->second : nullptr;

    struct Candidate {
        const char* file;
        QFont::Weight weight;
    };
    // Tried from left to right until one loads. Only the family name is read from the file, so
    // each entry also carries the weight to request.
    static constexpr Candidate bold_files[] = {
        {"seguisb.ttf", QFont::DemiBold}, {"segoeuib.ttf", QFont::Bold}, {"arialbd.ttf", QFont::Bold}};
    static constexpr Candidate regular_files[] = {{"segoeui.ttf", QFont::Normal}, {"arial.ttf", QFont::Normal}};

    std::optional<QFont> face;
    if (px > 0 && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QDir folder(system_fonts_folder());
        for (const auto& c :
             bold ? std::span<const Candidate>(bold_files) : std::span<const Candidate>(regular_files)) {
            if (auto family = family_of_file(folder.filePath(QString::fromLatin1(c.file)))) {
                face = QFont(*family);
                face->setWeight(c.weight);
                break;
            }
        }
        if (!face) {
            // Without the Windows faces, the text family stands in; its semibold matches the first bold
            // candidate above.
            face = QFont(font_family(false));
            face->setWeight(bold ? QFont::DemiBold : QFont::Normal);
        }
        // A pixel size does not depend on the screen's DPI, so the same request gives the same
        // glyph size in any image.
        face->setPixelSize(px);
        face->setStyleStrategy(QFont::PreferAntialias);
    }
    // std::map does not move its elements on insertion, so pointers handed out earlier stay valid
    // as the cache grows.
    auto [pos, _] = cache.emplace(key, face);
    return pos->second ? &*pos->second : nullptr;
}

TextMeasure measure_text(const QFont* face, const QString& text) {
    const QFontMetricsF fm(face ? *face : QFont());
    TextMeasure m;
    // Set before the early return, because `Toast::draw` measures an empty string just to get this
    // value.
    m.ascent = fm.ascent();
    if (text.isEmpty()) return m;
    m.advance = fm.horizontalAdvance(text);
    // Glyphs above the baseline give a negative top, which is why `text_image` places its baseline
    // at 1 - top.
    m.ink = fm.tightBoundingRect(text);
    return m;
}

}  // namespace nimbrel::ui
