// Sizing and placing top-level windows, and the window's fade-in.
#pragma once

class QWidget;

namespace nimbrel::screens {

// x = (screen width − width) / 2, y = (screen height − height) / 2.6; only the size when placing fails.
void center_window(QWidget* window, int width, int height);
// Over the parent, a third of the way down, kept inside the available area of the parent's screen; `center_window` when
// the parent is unusable.
void center_on_parent(QWidget* window, QWidget* parent, int width, int height);

// Shows a hidden or minimised window again in the state it was left in: a maximised window stays maximised, a
// minimised one comes back restored; then raises and activates it.
void restore_window(QWidget* window);

// Opacity 0 now; 40 ms later six steps 24 ms apart from 0.15 to 0.95, then exactly 1. Platforms without
// window opacity ignore the steps and simply show the window.
void start_fade_in(QWidget* window, int delay_ms = 40);

}  // namespace nimbrel::screens
