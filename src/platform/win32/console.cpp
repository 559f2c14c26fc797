#include <windows.h>

#include <io.h>

#include <cstdio>
#include <iostream>

#include "platform/console.h"

namespace nimbrel::platform {

bool stdin_is_terminal() {
    return _isatty(_fileno(stdin)) != 0;
}

std::optional<std::string> read_secret_line(std::string_view prompt) {
    std::string line;
    if (!stdin_is_terminal()) {
        if (!std::getline(std::cin, line)) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    std::fprintf(stderr, "%.*s", static_cast<int>(prompt.size()), prompt.data());
    std::fflush(stderr);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool hidden = GetConsoleMode(in, &mode) && SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (hidden) SetConsoleMode(in, mode);
    std::fputc('\n', stderr);
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace nimbrel::platform
