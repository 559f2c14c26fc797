/*
 * Lets one process per user and name hold a lock file, while later starts ask that holder to show
 * itself and then give up. The lock decides who is first; the Unix socket beside it merely carries
 * the request "show" to the holder's listener thread, which passes it to the relay. The order
 * matters at both ends: acquire touches the socket path after it has the lock, and the destructor
 * removes the socket before it lets the lock go, so a successor's new socket is not deleted.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/activation_relay.h"
#include "platform/platform.h"

namespace nimbrel::platform {

namespace fs = std::filesystem;

namespace {
constexpr std::chrono::milliseconds RELEASE_POLL{100};

fs::path runtime_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return xdg;
    return fs::temp_directory_path();
}

// Names are per user: the uid keeps two users of one machine from meeting in /tmp.
fs::path instance_path(std::string_view name, const char* suffix) {
    // For the name "app" and uid 1000 the files are app-1000.lock and app-1000.sock.
    return runtime_dir() / (std::string(name) + "-" + std::to_string(::getuid()) + suffix);
}

// False when the path leaves no room for the closing zero byte, which the memset supplies: with
// the 108 bytes Linux gives sun_path, 107 is the longest path that fits.
bool fill_address(sockaddr_un& addr, const fs::path& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size());
    return true;
}

void ask_first_to_show(const fs::path& sock_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr;
    if (fill_address(addr, sock_path) && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        (void)!::write(fd, "show\n", 5);
    ::close(fd);
}
}  // namespace

struct SingleInstance::Impl {
    int lock_fd = -1;
    int listen_fd = -1;
    fs::path sock_path;
    ActivationRelay relay;
    std::thread listener;

    // The shutdown wakes accept4 so that the join can finish. The descriptor is closed after the
    // join, or its number could be reused while the listener still waits on it.
    ~Impl() {
        if (listen_fd >= 0) {
            ::shutdown(listen_fd, SHUT_RDWR);
            if (listener.joinable()) listener.join();
            ::close(listen_fd);
            ::unlink(sock_path.c_str());
        }
        // Closing drops the flock. The lock file stays on disk: if it were deleted, one process
        // could lock the old inode and another a new file of the same name.
        if (lock_fd >= 0) ::close(lock_fd);
    }

    void serve() {
        for (;;) {
            int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) continue;
                return;
            }
            char buf[16];
            ssize_t n = ::read(c, buf, sizeof buf);
            ::close(c);
            if (n >= 4 && std::memcmp(buf, "show", 4) == 0) relay.fire();
        }
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

std::unique_ptr<SingleInstance> SingleInstance::acquire(std::string_view name, std::string_view,
                                                        std::chrono::milliseconds wait_for_release) {
    auto impl = std::make_unique<Impl>();
    fs::path lock_path = instance_path(name, ".lock");
    impl->sock_path = instance_path(name, ".sock");
    impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Without a lock file there is no way to tell; running is better than refusing to start.
    if (impl->lock_fd < 0) return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    // A wait of 0 means a single try. With 250 ms the tries come at about 0, 100, 200 and 300 ms,
    // as the deadline is checked before each sleep.
    const auto deadline = std::chrono::steady_clock::now() + wait_for_release;
    bool locked = ::flock(impl->lock_fd, LOCK_EX | LOCK_NB) == 0;
    while (!locked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(RELEASE_POLL);
        locked = ::flock(impl->lock_fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) {
        ask_first_to_show(impl->sock_path);
        // The -1 keeps the destructor of Impl from closing the same descriptor again.
        impl->lock_fd = (::close(impl->lock_fd), -1);
        return nullptr;
    }
    ::unlink(impl->sock_path.c_str());  // left by a crashed holder; the lock proves nobody serves it
    sockaddr_un addr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && fill_address(addr, impl->sock_path) &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) {
        ::chmod(impl->sock_path.c_str(), 0600);
        // Set before the thread starts, because serve() reads it. The raw pointer stays valid when
        // impl is moved below: the move hands over ownership and leaves the object where it is.
        impl->listen_fd = fd;
        Impl* raw = impl.get();
        impl->listener = std::thread([raw] { raw->serve(); });
    } else if (fd >= 0) {
        ::close(fd);
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

// The listener is already running by now, so the relay is used from two threads: set here and fire
// in serve().
void SingleInstance::on_activate(std::function<void()> callback) {
    impl_->relay.set(std::move(callback));
}

}  // namespace nimbrel::platform
