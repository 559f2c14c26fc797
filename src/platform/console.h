// Reading a secret from the terminal without showing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::platform {

bool stdin_is_terminal();
// Whether standard error is a terminal, so a live progress line (rewritten in place) makes sense there.
bool stderr_is_terminal();

// One line of standard input without its line end; nullopt at end of input. On a terminal the prompt goes to
// standard error and the typed text is not echoed; otherwise nothing is printed.
std::optional<std::string> read_secret_line(std::string_view prompt);

}  // namespace nimbrel::platform
