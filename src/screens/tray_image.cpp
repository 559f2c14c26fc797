/*
 * Loads the icon file and scales it to a square of the wanted size, falling back to a drawn mark
 * when the file is absent, cannot be decoded or raises an exception.
 */
#include "tray_image.h"

#include <system_error>

#include "app_mark.h"
#include "core/files.h"
#include "lanczos_reducer.h"

namespace nimbrel::screens {

QImage make_tray_image(int size, const std::filesystem::path& icon_file) {
    if (size <= 0) return {};
    try {
        const std::filesystem::path file = icon_file.empty() ? core::resource_path("icon.ico") : icon_file;
        std::error_code ec;
        // With an error_code a failed lookup gives false instead of throwing, and control runs on
        // to the drawn mark.
        if (std::filesystem::exists(file, ec)) {
            QImage icon(QString::fromStdString(file.string()));
            if (!icon.isNull())
                return ui::LanczosReducer::resize(icon.convertToFormat(QImage::Format_ARGB32), size, size)
                    .convertToFormat(QImage::Format_ARGB32);
        }
    } catch (...) {
        // An unreadable resource falls back to the drawn mark.
    }

    return ui::draw_app_mark(size);
}

}  // namespace nimbrel::screens
