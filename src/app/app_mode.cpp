/*
 * Settles the mode string from an explicit value and an environment fallback.
 */
#include "app_mode.h"

#include <algorithm>
#include <cctype>

namespace nimbrel::app {

std::string choose_mode(const std::string& given, const std::string& env) {
    std::string mode = !given.empty() ? given : !env.empty() ? env : "AGENT";
    // The unsigned char parameter keeps toupper from getting a negative argument.
    std::transform(mode.begin(), mode.end(), mode.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return mode == "CLIENT" ? "CLIENT" : "AGENT";
}

}  // namespace nimbrel::app
