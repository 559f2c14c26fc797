/*
 * Starts an Xvfb server as a child process, connects to it through Xlib and lets a test look at
 * windows and pixels and send input. start() has to succeed first, because the rest works with the
 * connection and display name it sets up; start_tray_host() then adds a trayer panel, which
 * tray_icons() searches. Queries go over the one Xlib connection, while clicks and keys run
 * xdotool as a child process that is waited for. The destructor ends the server and the panel.
 */
#include "private_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unordered_set>

// Last: Xlib defines macros (None, Status, Success) that would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nimbrel::test_support {

namespace {

Display* dpy(void* d) {
    return static_cast<Display*>(d);
}

// Gives -1 when the window carries no such property or it is not a cardinal; the client sets it
// itself. Xlib hands over 32-bit items as unsigned long whatever the width of long, hence the
// cast.
long window_pid(Display* display, Window window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data && items == 1)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

std::string window_title(Display* display, Window window) {
    // The UTF-8 title first; the plain one as the fallback.
    const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data && items > 0)
        title.assign(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) title = name;
        if (name) XFree(name);
    }
    return title;
}

std::optional<WindowInfo> describe(Display* display, Window window) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, window, &attrs)) return std::nullopt;
    WindowInfo info;
    info.id = window;
    Window child = 0;
    // attrs gives the position relative to the parent; this turns the window's corner into root
    // coordinates, the ones shot() and click() take.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &info.x, &info.y, &child);
    info.width = attrs.width;
    info.height = attrs.height;
    info.viewable = attrs.map_state == IsViewable;
    return info;
}

int ignore_errors(Display*, XErrorEvent*) {
    return 0;  // a window may go away between the listing and the question
}

}  // namespace

size_t Shot::colours(size_t cap) const {
    std::unordered_set<std::uint32_t> seen;
    for (auto p : pixels) {
        seen.insert(p);
        if (seen.size() >= cap) break;
    }
    return seen.size();
}

bool Shot::save_ppm(const std::string& path) const {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (auto p : pixels) {
        const char rgb[3] = {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
        out.write(rgb, 3);
    }
    return bool(out);
}

// Xvfb goes last: closing the connection talks to the server, and Xlib ends the program when that
// connection breaks. waitpid collects each child so that none stays a zombie.
PrivateDisplay::~PrivateDisplay() {
    if (tray_pid_ > 0) {
        ::kill(tray_pid_, SIGTERM);
        ::waitpid(tray_pid_, nullptr, 0);
    }
    if (display_) XCloseDisplay(dpy(display_));
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool PrivateDisplay::start(std::string& error, int width, int height) {
    int fds[2];
    if (::pipe(fds) != 0) {
        error = "pipe";
        return false;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        // Xvfb picks a free display number itself and writes it with a newline to this descriptor
        // once it is ready, so tests running side by side do not collide and the read below
        // doubles as the wait for readiness.
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", screen.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so if Xvfb exits without writing, the read returns
    // end of file and number stays empty. Reading 99 and a newline gives the name :99.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    if (number.empty()) {
        error = "Xvfb did not start (is the xvfb package installed?)";
        return false;
    }
    name_ = ":" + number;
    display_ = XOpenDisplay(name_.c_str());
    if (!display_) {
        error = "cannot open display " + name_;
        return false;
    }
    // Applies to the whole process, not just this connection. Xlib's default handler would end the
    // program; with this one a failed request shows up as a zero or null result, which the methods
    // here test for.
    XSetErrorHandler(ignore_errors);
    return true;
}

namespace {

// The trayer panel among the top-level windows; 0 when there is none.
Window tray_panel(Display* d) {
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, panel = 0;
    unsigned count = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !panel; ++i) {
        XClassHint hint{};
        if (XGetClassHint(d, children[i], &hint)) {
            if (hint.res_name && std::string(hint.res_name) == "panel" && hint.res_class &&
                std::string(hint.res_class) == "trayer")
                panel = children[i];
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
    }
    if (children) XFree(children);
    return panel;
}

}  // namespace

bool PrivateDisplay::start_tray_host(std::string& error) {
    tray_pid_ = ::fork();
    if (tray_pid_ == 0) {
        ::setenv("DISPLAY", name_.c_str(), 1);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execlp("trayer", "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "240",
                 "--heighttype", "pixel", "--height", "32", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A found panel is the sign of readiness: up to 100 looks, 0.1 s apart, make about 10 s. After
    // a timeout the child stays in tray_pid_ for the destructor to end.
    for (int i = 0; i < 100; ++i) {
        XSync(dpy(display_), False);
        if (tray_panel(dpy(display_))) return true;
        ::usleep(100000);
    }
    error = "trayer did not start (is the trayer package installed?)";
    return false;
}

std::vector<WindowInfo> PrivateDisplay::tray_icons() const {
    std::vector<WindowInfo> icons;
    Display* d = dpy(display_);
    if (!d) return icons;
    XSync(d, False);
    const Window panel = tray_panel(d);
    if (!panel) return icons;
    // trayer wraps each docked icon in a socket window of its own: the panel's grandchildren are the icons.
    std::vector<Window> level{panel};
    // Two rounds, each replacing the level by its children: a panel with two sockets of one icon
    // each goes from 1 window to 2 sockets to 2 icons. A window that vanished in between is
    // skipped.
    for (int depth = 0; depth < 2; ++depth) {
        std::vector<Window> next;
        for (Window w : level) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, w, &root, &parent, &children, &count)) continue;
            next.insert(next.end(), children, children + count);
            if (children) XFree(children);
        }
        level = next;
    }
    for (Window w : level)
        if (auto info = describe(d, w); info && info->viewable && info->width > 4 && info->height > 4)
            icons.push_back(*info);
    return icons;
}

// Looks at direct children of the root, which is where client windows stay as long as no window
// manager wraps them in frames. An empty prefix matches any title, and when pid is given, windows
// without _NET_WM_PID drop out, since they report -1.
std::vector<WindowInfo> PrivateDisplay::windows(const std::string& title_prefix, std::optional<pid_t> pid) const {
    std::vector<WindowInfo> found;
    Display* d = dpy(display_);
    if (!d) return found;
    XSync(d, False);
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
        if (window_title(d, children[i]).rfind(title_prefix, 0) != 0) continue;
        if (pid && window_pid(d, children[i]) != *pid) continue;
        if (auto info = describe(d, children[i])) found.push_back(*info);
    }
    if (children) XFree(children);
    // Viewable windows move to the front and both groups keep their stacking order, bottom first:
    // hidden A, shown B, shown C becomes B, C, A. window() relies on this when it takes the first.
    std::stable_partition(found.begin(), found.end(), [](const WindowInfo& w) { return w.viewable; });
    return found;
}

std::optional<WindowInfo> PrivateDisplay::window(const std::string& title_prefix, std::optional<pid_t> pid) const {
    auto all = windows(title_prefix, pid);
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::optional<WindowInfo> PrivateDisplay::refresh(unsigned long id) const {
    if (!display_) return std::nullopt;
    XSync(dpy(display_), False);
    return describe(dpy(display_), id);
}

// Asks the client to close the window in the way a window manager would; the client decides, and
// the window can still be there on return. refresh() tells when it is gone.
void PrivateDisplay::close(unsigned long window) const {
    Display* d = dpy(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

std::optional<Shot> PrivateDisplay::shot(int x, int y, int width, int height) const {
    Display* d = dpy(display_);
    if (!d || width <= 0 || height <= 0) return std::nullopt;
    // A rectangle reaching outside the screen is refused by the server, and with ignore_errors in
    // place that gives a null image.
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    Shot s;
    s.width = width;
    s.height = height;
    s.pixels.reserve(static_cast<size_t>(width) * height);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
            s.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, col, row) & 0xffffff));
    XDestroyImage(image);
    return s;
}

bool PrivateDisplay::xdotool(const std::vector<std::string>& args) const {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("DISPLAY", name_.c_str(), 1);
        std::vector<std::string> all{"xdotool"};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers go into the strings of all, so that list must be complete before the first
        // is taken. No shell is involved, so spaces and quotes reach xdotool unchanged.
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("xdotool", argv.data());
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PrivateDisplay::click(int x, int y, int button) const {
    // A pause between moving and pressing: Wine takes the press where it last saw the pointer.
    return xdotool(
        {"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.3", "click", std::to_string(button)});
}

bool PrivateDisplay::key(const std::string& keys) const {
    return xdotool({"key", "--delay", "60", keys});
}

// At 40 ms a character, a text of 50 takes about 2 s, and the call blocks for that long.
bool PrivateDisplay::type(const std::string& text) const {
    return xdotool({"type", "--delay", "40", text});
}

}  // namespace nimbrel::test_support
