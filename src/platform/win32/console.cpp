#include <windows.h>

#include <cstdio>
#include <iostream>

#include "platform/console.h"
#include "platform/win32/wide_text.h"

namespace nimbrel::platform {

namespace {

HANDLE console_in = INVALID_HANDLE_VALUE;
DWORD saved_mode = 0;
volatile LONG echo_off = 0;

// The console outlives this process: Ctrl+C while the echo is off must not leave it silent.
BOOL WINAPI restore_on_interrupt(DWORD) {
    if (echo_off) SetConsoleMode(console_in, saved_mode);
    return FALSE;
}

// One line from the console as typed, in UTF-16 so every keyboard layout arrives intact.
std::optional<std::wstring> read_console_line(HANDLE in) {
    std::wstring line;
    wchar_t buf[256];
    for (;;) {
        DWORD got = 0;
        if (!ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr) || got == 0)
            return line.empty() ? std::nullopt : std::optional<std::wstring>(line);
        line.append(buf, got);
        if (line.back() == L'\n') break;
    }
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r'))
        line.pop_back();
    if (line == L"\x1A") return std::nullopt;  // Ctrl+Z: the console's end of input
    return line;
}

}  // namespace

bool stdin_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> read_secret_line(std::string_view prompt) {
    if (!stdin_is_terminal()) {
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    std::fprintf(stderr, "%.*s", static_cast<int>(prompt.size()), prompt.data());
    std::fflush(stderr);
    console_in = GetStdHandle(STD_INPUT_HANDLE);
    bool hidden = false;
    if (GetConsoleMode(console_in, &saved_mode)) {
        SetConsoleCtrlHandler(restore_on_interrupt, TRUE);
        echo_off = 1;
        hidden = SetConsoleMode(console_in, saved_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    }
    auto line = read_console_line(console_in);
    if (hidden) SetConsoleMode(console_in, saved_mode);
    echo_off = 0;
    SetConsoleCtrlHandler(restore_on_interrupt, FALSE);
    // The typed Enter was not echoed either.
    std::fputc('\n', stderr);
    if (!line) return std::nullopt;
    return win32::narrow(*line);
}

}  // namespace nimbrel::platform
