/*
 * Takes an exclusive flock on a file, polling until it succeeds or the deadline passes. The
 * descriptor lives in Impl, whose destructor closes it, so failed attempts release it and a
 * successful acquire hands it on to the returned FileLock.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace nimbrel::platform {

namespace {
constexpr std::chrono::milliseconds RETRY{5};
}

struct FileLock::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::close(fd);  // closing the last descriptor lets the lock go
    }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::~FileLock() = default;

std::unique_ptr<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                            std::string* error) {
    auto impl = std::make_unique<Impl>();
    // O_CLOEXEC matters for the lock too: a program started from here that inherited the
    // descriptor would keep the lock held after this process closed its own.
    impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (impl->fd < 0) {
        if (error) *error = "cannot open " + path.filename().string() + ": " + std::strerror(errno);
        return nullptr;
    }
    // flock has no time-out of its own: try without blocking until the wait is over.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The constructor is private, so make_unique cannot reach it.
        if (::flock(impl->fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<FileLock>(new FileLock(std::move(impl)));
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            if (error) *error = "cannot lock " + path.filename().string() + ": " + std::strerror(err);
            return nullptr;
        }
        // Checked after a try, so a zero wait still makes one attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            if (error) *error = path.filename().string() + " is held by another process";
            return nullptr;
        }
        std::this_thread::sleep_for(RETRY);
    }
}

}  // namespace nimbrel::platform
