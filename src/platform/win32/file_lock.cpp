/*
 * Keeps other processes out by holding an exclusive lock on the first byte of a file. acquire
 * opens or creates the file, then retries a non-blocking lock until it succeeds or the wait runs
 * out. The lock lasts as long as the returned object; a null return puts its reason in error, when
 * given.
 */
#include <windows.h>

#include <thread>

#include "platform/platform.h"
#include "platform/win32/wide_text.h"

namespace nimbrel::platform {

namespace {
constexpr std::chrono::milliseconds RETRY{5};
}

struct FileLock::Impl {
    HANDLE file = INVALID_HANDLE_VALUE;
    // Also runs when acquire gives up: unlocking a range that was never locked just fails, and the
    // handle is still closed.
    ~Impl() {
        if (file == INVALID_HANDLE_VALUE) return;
        OVERLAPPED ov{};
        UnlockFileEx(file, 0, 1, 0, &ov);
        CloseHandle(file);
    }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::~FileLock() = default;

std::unique_ptr<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                            std::string* error) {
    auto impl = std::make_unique<Impl>();
    // Shared opening: the lock is the byte range below, not the file's sharing mode, so a holder never keeps
    // another process from opening the file to wait for it.
    impl->file = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl->file == INVALID_HANDLE_VALUE) {
        if (error) *error = "cannot open " + path.filename().string() + ": " + win32::error_text(GetLastError());
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        OVERLAPPED ov{};
        if (LockFileEx(impl->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov))
            return std::unique_ptr<FileLock>(new FileLock(std::move(impl)));
        const DWORD err = GetLastError();
        // Only these codes mean the range is taken; waiting would not cure another error.
        if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
            if (error) *error = "cannot lock " + path.filename().string() + ": " + win32::error_text(err);
            return nullptr;
        }
        // Tested after the attempt, so a wait of zero still tries once.
        if (std::chrono::steady_clock::now() >= deadline) {
            if (error) *error = path.filename().string() + " is held by another process";
            return nullptr;
        }
        std::this_thread::sleep_for(RETRY);
    }
}

}  // namespace nimbrel::platform
