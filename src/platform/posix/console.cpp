/*
 * Reads a line from standard input, with the echo turned off when that is a terminal. The mode
 * saved beforehand is shared with a signal handler, so an interrupt at the prompt restores the
 * echo before the process ends. Piped input is read without a prompt.
 */
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/console.h"

namespace nimbrel::platform {

namespace {

struct termios saved_mode;
volatile sig_atomic_t echo_off = 0;

// An interrupt while the echo is off must not leave the user's terminal silent.
void restore_and_reraise(int sig) {
    if (echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    signal(sig, SIG_DFL);
    // The signal is blocked while its own handler runs, so this one is delivered on return, now
    // with the default action.
    raise(sig);
}

}  // namespace

bool stdin_is_terminal() {
    return isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> read_secret_line(std::string_view prompt) {
    std::string line;
    if (!stdin_is_terminal()) {
        if (!std::getline(std::cin, line)) return std::nullopt;
        // Piped text may have Windows line ends, of which getline strips only the newline.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    std::fprintf(stderr, "%.*s", static_cast<int>(prompt.size()), prompt.data());
    std::fflush(stderr);
    bool hidden = false;
    struct sigaction old_int {
    }, old_term{}, act{};
    if (tcgetattr(STDIN_FILENO, &saved_mode) == 0) {
        act.sa_handler = restore_and_reraise;
        sigemptyset(&act.sa_mask);
        sigaction(SIGINT, &act, &old_int);
        sigaction(SIGTERM, &act, &old_term);
        struct termios quiet = saved_mode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still shows the newline of the Enter key, so later output starts on a fresh line.
        quiet.c_lflag |= ECHONL;
        // Set before the mode changes, so a signal arriving between the two steps still restores
        // it.
        echo_off = 1;
        hidden = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    bool got = static_cast<bool>(std::getline(std::cin, line));
    if (hidden) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_mode);
        echo_off = 0;
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
    } else {
        echo_off = 0;
    }
    if (!got) {
        std::fputc('\n', stderr);
        return std::nullopt;
    }
    return line;
}

}  // namespace nimbrel::platform
