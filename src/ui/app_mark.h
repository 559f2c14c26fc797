// The program's mark: a gauge ring with its needle. The one drawing behind the tray icon and the icon files.
#pragma once

#include <QImage>

namespace nimbrel::ui {

// The mark drawn at size × size on transparency; a null image for a size of 0 or less.
QImage draw_app_mark(int size);

}  // namespace nimbrel::ui
