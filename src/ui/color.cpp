/*
 * Parses hex colour text into RGBA components and wraps them as a QColor, keeping the requested
 * alpha even when the digits are unreadable.
 */
#include "color.h"

#include <algorithm>
#include <cmath>

namespace nimbrel::ui {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::array<int, 4> hex_rgba(std::string_view color, double alpha) {
    while (!color.empty() && color.front() == '#')
        color.remove_prefix(1);
    if (color.empty()) color = "ffffff";
    // NaN and infinity are replaced first, as casting them to int is undefined; 127.9 becomes 127
    // and -5 becomes 0.
    const double whole = std::isfinite(alpha) ? std::trunc(alpha) : 255.0;
    const int a = static_cast<int>(std::clamp(whole, 0.0, 255.0));
    std::array<int, 4> out{255, 255, 255, a};
    if (color.size() < 6) return out;
    for (int i = 0; i < 3; ++i) {
        const int hi = hex_value(color[2 * i]), lo = hex_value(color[2 * i + 1]);
        if (hi < 0 || lo < 0) return {255, 255, 255, a};
        // For "#00A3FF" the middle pair gives 10 * 16 + 3 = 163.
        out[i] = hi * 16 + lo;
    }
    return out;
}

QColor qcolor(std::string_view color, double alpha) {
    const auto [r, g, b, a] = hex_rgba(color, alpha);
    return QColor(r, g, b, a);
}

}  // namespace nimbrel::ui
