// The band of averages the monitor and journal pages show: one cell per figure, its caption above its value.
#pragma once

#include <QString>
#include <map>
#include <string>
#include <vector>

#include "palette.h"

class QLabel;
class QWidget;

namespace nimbrel::ui {
class ThemeManager;
}

namespace nimbrel::screens {

struct StatColumn {
    const char* key;
    QString caption;
    ui::Color color;
};

struct StatBandStyle {
    int pad_x = 18;  // inside each cell
    int pad_y = 15;
    double caption_size = 10;
    double value_size = 18;
};

// The card holding the band; each value label, showing "—" until filled, goes into `values` under its key.
QWidget* stats_band(QWidget* parent, ui::ThemeManager& tm, const std::vector<StatColumn>& columns,
                    const StatBandStyle& style, std::map<std::string, QLabel*>& values);

}  // namespace nimbrel::screens
