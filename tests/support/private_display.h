#pragma once

// An X server of the test's own (Xvfb, on a display it picks itself), and what a test does with the windows on
// it: find a top-level window by title, read its place and pixels, close it, click and type into it (xdotool).
// Used for the real program on Linux and for the Windows program under Wine, whose windows are X windows too.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::test_support {

struct WindowInfo {
    unsigned long id = 0;
    int x = 0, y = 0;  // on the screen
    int width = 0, height = 0;
    bool viewable = false;
};

// Pixels of a screen area, 0xRRGGBB each, row by row.
struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    // How many distinct colours, counted up to `cap`.
    size_t colours(size_t cap = 4096) const;
    // Writes a binary PPM (a picture any viewer converts).
    bool save_ppm(const std::string& path) const;
};

class PrivateDisplay {
  public:
    PrivateDisplay() = default;
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // Starts Xvfb with one screen of width × height; false with a reason when it cannot.
    bool start(std::string& error, int width = 1280, int height = 1024);
    const std::string& name() const { return name_; }

    // A system tray on this display (trayer), which programs dock their notification icons into.
    bool start_tray_host(std::string& error);
    // The icons docked in that tray, as screen areas.
    std::vector<WindowInfo> tray_icons() const;

    // Top-level windows whose title starts with `title_prefix` (and belong to `pid` when it is given), the
    // viewable ones first.
    std::vector<WindowInfo> windows(const std::string& title_prefix, std::optional<pid_t> pid = {}) const;
    std::optional<WindowInfo> window(const std::string& title_prefix, std::optional<pid_t> pid = {}) const;
    // The window's current state, or nullopt once it is gone.
    std::optional<WindowInfo> refresh(unsigned long id) const;

    // What the title bar's close button sends.
    void close(unsigned long window) const;
    std::optional<Shot> shot(int x, int y, int width, int height) const;
    std::optional<Shot> shot(const WindowInfo& w) const { return shot(w.x, w.y, w.width, w.height); }

    // Input as a user gives it, through xdotool on this display: a click at a screen point (button 1 left, 3 right),
    // keys by X name ("Return", "Tab", "ctrl+a"), text typed as it stands.
    bool click(int x, int y, int button = 1) const;
    bool key(const std::string& keys) const;
    bool type(const std::string& text) const;

  private:
    bool xdotool(const std::vector<std::string>& args) const;

    pid_t pid_ = -1;
    pid_t tray_pid_ = -1;
    std::string name_;
    void* display_ = nullptr;  // Display*, kept out of this header: Xlib's macros break others
};

}  // namespace nimbrel::test_support
