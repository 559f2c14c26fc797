// nbl-icon: renders the program's mark into the icon files the build ships, once, at build time.
//   nbl-icon OUT_DIR   writes OUT_DIR/icon.ico (16, 24, 32, 48, 64 and 256 px) and
//                      OUT_DIR/hicolor/NxN/apps/nimbrel.png (16 ... 512 px)
// Every size is reduced with the Lanczos reducer from one large drawing, so small sizes keep the mark's weight.
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <cstdio>
#include <vector>

#include "app_mark.h"
#include "lanczos_reducer.h"

namespace {

constexpr int MASTER = 1024;

QImage reduced(const QImage& master, int size) {
    return nimbrel::ui::LanczosReducer::resize(master, size, size).convertToFormat(QImage::Format_ARGB32);
}

QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void put16(QByteArray& out, int v) {
    out.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
}
void put32(QByteArray& out, quint32 v) {
    put16(out, int(v & 0xffff));
    put16(out, int(v >> 16));
}

// An icon file of PNG-compressed images, which every Windows since Vista reads at any size.
QByteArray ico(const QImage& master, const std::vector<int>& sizes) {
    std::vector<QByteArray> images;
    for (int s : sizes)
        images.push_back(png(reduced(master, s)));
    QByteArray out;
    put16(out, 0);
    put16(out, 1);  // icon
    put16(out, int(sizes.size()));
    quint32 offset = 6 + 16 * quint32(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        const int s = sizes[i];
        out.append(char(s >= 256 ? 0 : s)).append(char(s >= 256 ? 0 : s));  // 0 means 256
        out.append(char(0)).append(char(0));                                // no palette, reserved
        put16(out, 1);                                                      // planes
        put16(out, 32);                                                     // bits per pixel
        put32(out, quint32(images[i].size()));
        put32(out, offset);
        offset += quint32(images[i].size());
    }
    for (const auto& image : images)
        out.append(image);
    return out;
}

bool write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "nbl-icon: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nbl-icon OUT_DIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QImage master = nimbrel::ui::draw_app_mark(MASTER);
    if (master.isNull() || !QDir().mkpath(out.path())) return 1;
    if (!write(out.filePath("icon.ico"), ico(master, {16, 24, 32, 48, 64, 256}))) return 1;
    for (int s : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const QString folder = out.filePath(QStringLiteral("hicolor/%1x%1/apps").arg(s));
        if (!QDir().mkpath(folder) || !write(folder + "/nimbrel.png", png(reduced(master, s)))) return 1;
    }
    return 0;
}
