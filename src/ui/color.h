#pragma once

#include <QColor>
#include <array>
#include <string_view>

namespace nimbrel::ui {

// Never fails: a malformed colour becomes white, so a bad colour never stops a drawing.
std::array<int, 4> hex_rgba(std::string_view color, double alpha = 255);

QColor qcolor(std::string_view color, double alpha = 255);

}  // namespace nimbrel::ui
