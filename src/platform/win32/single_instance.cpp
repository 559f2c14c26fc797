#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/activation_relay.h"
#include "platform/platform.h"
#include "platform/win32/wide_text.h"

namespace nimbrel::platform {

namespace {
// The first instance waits on this event; a later start sets it so the window can be shown through the
// toolkit too, which matters when it was hidden to the tray.
std::wstring activate_event_name(std::string_view name) {
    return win32::widen(name) + L"_Activate";
}

void raise_window(std::string_view title) {
    if (title.empty()) return;
    HWND w = FindWindowW(nullptr, win32::widen(title).c_str());
    if (!w) return;
    // Asynchronous: a first instance that no longer pumps messages must not hang this start.
    ShowWindowAsync(w, SW_RESTORE);
    SetForegroundWindow(w);
}
}  // namespace

struct SingleInstance::Impl {
    HANDLE mutex = nullptr;
    HANDLE activate = nullptr;
    HANDLE stop = nullptr;
    ActivationRelay relay;
    std::thread listener;

    ~Impl() {
        if (listener.joinable()) {
            SetEvent(stop);
            listener.join();
        }
        for (HANDLE h : {stop, activate, mutex})
            if (h) CloseHandle(h);
    }

    void serve() {
        HANDLE waits[2] = {stop, activate};
        while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
            relay.fire();
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

std::unique_ptr<SingleInstance> SingleInstance::acquire(std::string_view name, std::string_view window_title,
                                                        std::chrono::milliseconds wait_for_release) {
    auto impl = std::make_unique<Impl>();
    // The event exists before the mutex, so whoever sees the mutex also finds the event.
    impl->activate = CreateEventW(nullptr, FALSE, FALSE, activate_event_name(name).c_str());
    const auto deadline = std::chrono::steady_clock::now() + wait_for_release;
    bool taken = false;
    for (;;) {
        impl->mutex = CreateMutexW(nullptr, FALSE, win32::widen(name).c_str());
        taken = impl->mutex && GetLastError() == ERROR_ALREADY_EXISTS;
        if (!taken || std::chrono::steady_clock::now() >= deadline) break;
        // Our own handle keeps the mutex alive too: let go of it, so it goes once the other instance ends.
        CloseHandle(impl->mutex);
        impl->mutex = nullptr;
        Sleep(100);
    }
    if (taken) {
        if (impl->activate) SetEvent(impl->activate);
        raise_window(window_title);
        return nullptr;
    }
    // Without a mutex there is no way to tell; running is better than refusing to start.
    impl->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (impl->activate && impl->stop) {
        Impl* raw = impl.get();
        impl->listener = std::thread([raw] { raw->serve(); });
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

void SingleInstance::on_activate(std::function<void()> callback) {
    impl_->relay.set(std::move(callback));
}

}  // namespace nimbrel::platform
