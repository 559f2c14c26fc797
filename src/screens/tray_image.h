// The tray icon's picture, also the window icon's fallback.
#pragma once

#include <QImage>
#include <filesystem>

namespace nimbrel::screens {

// `icon_file` ("icon.ico" among the program's resources) reduced to size × size when it can be read; otherwise a
// drawn gauge mark on transparency. A null image when no image can be made at all.
QImage make_tray_image(int size = 64, const std::filesystem::path& icon_file = {});

}  // namespace nimbrel::screens
