// Sizing and placing top-level windows, and the window's fade-in.
#pragma once

class QWidget;

namespace nimbrel::screens {

// x = (screen width − width) / 2, y = (screen height − height) / 2.6; only the size when placing fails.
void center_window(QWidget* window, int width, int height);
// Over the parent, a third of the way down, kept on the screen; `center_window` when the parent is unusable.
void center_on_parent(QWidget* window, QWidget* parent, int width, int height);

// Opacity 0 now; 40 ms later six steps 24 ms apart from 0.15 to 0.95, then exactly 1. Platforms without
// window opacity ignore the steps and simply show the window.
void start_fade_in(QWidget* window, int delay_ms = 40);

}  // namespace nimbrel::screens
