/*
 * Answers questions about the system and changes a few things in it through POSIX calls, /proc,
 * /sys and the XDG folders. The functions keep no state between calls and mostly stand alone;
 * set_autostart writes its entry through write_file_atomic, and platform_name takes its text from
 * os_info. Failed system calls are reported as false, nullopt or an empty value. The backup token
 * functions store nothing here.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/platform.h"

// POSIX leaves this declaration to the program; spawn_detached hands the environment on to the
// child.
extern char** environ;

namespace nimbrel::platform {

namespace fs = std::filesystem;

// Writes a sibling file and renames it over the target, so a reader sees the old content or the
// whole new one. The sibling shares the target's folder because rename cannot cross file systems.
// The result has mode 0600, whatever mode the old target had.
bool write_file_atomic(const fs::path& target, std::string_view content, std::string* error) {
    fs::path tmp = target;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = std::string("open: ") + std::strerror(errno);
        return false;
    }
    // A failed write leaves nothing beside the target: the temporary file goes with the failure.
    auto fail = [&](const char* what) {
        // Saved first, since close and unlink may overwrite errno.
        const int e = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        if (error) *error = std::string(what) + ": " + std::strerror(e);
        return false;
    };
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        // A write may take fewer bytes than asked, so the loop moves on by what was accepted; an
        // interrupted call is repeated.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The data must reach the device before the rename, or a crash could leave the target's name
    // on an incomplete file.
    if (::fsync(fd) != 0) return fail("fsync");
    const int closed = ::close(fd);
    // Cleared before the check, so that fail() does not close the descriptor a second time.
    fd = -1;
    if (closed != 0) return fail("close");
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename");
    // The rename itself is only durable once the folder entry is on the device.
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported: the target already has its new content.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// getifaddrs gives one entry per address, so an interface with both IPv4 and IPv6 appears several
// times. The map folds these into one and sorts the result by name.
std::optional<std::vector<NetInterface>> list_network_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::map<std::string, NetInterface> by_name;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_name) continue;
        auto& entry = by_name[it->ifa_name];
        entry.name = it->ifa_name;
        // Both flags are needed: IFF_UP means switched on, IFF_RUNNING means operational, so an
        // enabled port without a cable does not count.
        entry.up = entry.up || ((it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING));
    }
    ::freeifaddrs(list);
    std::vector<NetInterface> out;
    for (auto& [name, entry] : by_name) {
        std::error_code ec;
        // The kernel shows this folder for wireless devices; an error while looking counts as not
        // wireless.
        entry.wireless = fs::exists(fs::path("/sys/class/net") / name / "wireless", ec);
        out.push_back(entry);
    }
    return out;
}

std::string platform_name() {
    auto info = os_info();
    return info && !info->system.empty() ? info->system : "Linux";
}

std::optional<OsInfo> os_info() {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return OsInfo{u.sysname, u.release, u.machine};
}

std::string host_name() {
    // The last byte is kept out of the call and stays zero, because a truncated name may come back
    // unterminated.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// Connecting a datagram socket sends no packet; it makes the kernel choose a route and with it the
// source address, which getsockname then reads. Without a route the result is empty.
std::string local_ipv4() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    timeval tv{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
    std::string result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
        sockaddr_in self{};
        socklen_t len = sizeof self;
        char text[INET_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
            ::inet_ntop(AF_INET, &self.sin_addr, text, sizeof text))
            result = text;
    }
    ::close(fd);
    return result;
}

fs::path executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

std::string read_backup_token() {
    return {};
}
bool write_backup_token(std::string_view) {
    return false;
}
void clear_backup_token() {}

namespace {
// An empty variable counts as unset. Without HOME the path becomes relative to the working
// directory.
fs::path autostart_file() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : ".") / ".config";
    }
    return base / "autostart" / "nimbrel-agent.desktop";
}

// Desktop-entry Exec quoting: the path in double quotes with the reserved characters escaped.
std::string exec_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // For example, /opt/a$b becomes "/opt/a\$b", quotes included.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
}  // namespace

bool set_autostart(bool enabled, const fs::path& executable) {
    fs::path file = autostart_file();
    std::error_code ec;
    if (!enabled) {
        // Removing a file that is not there is no error, so switching off twice succeeds.
        fs::remove(file, ec);
        return !ec;
    }
    // The error is not checked here: if the folder is missing, the write below fails and returns
    // false.
    fs::create_directories(file.parent_path(), ec);
    std::ostringstream entry;
    entry << "[Desktop Entry]\nType=Application\nName=Nimbrel Agent\n"
          << "Exec=" << exec_quote(executable.string()) << " --minimized\n"
          << "X-GNOME-Autostart-enabled=true\nTerminal=false\n";
    return write_file_atomic(file, entry.str());
}

bool autostart_enabled() {
    std::error_code ec;
    return fs::exists(autostart_file(), ec);
}

void enable_dpi_awareness() {}
void set_app_user_model_id(std::string_view) {}
void set_dark_title_bar(void*, bool) {}

// Starts the program in a session of its own, apart from this process's terminal. True means it
// was started; its exit is not awaited. There is no PATH search, so the program must be given as a
// path.
bool spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return false;
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> argv_store;
    argv_store.push_back(program.string());
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    // Pointers are taken once argv_store is complete, since a growing vector would move its
    // strings and leave them dangling.
    std::vector<char*> argv;
    for (auto& a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

}  // namespace nimbrel::platform
