// The application mode, fixed for the life of the process.
#pragma once

#include <string>

namespace nimbrel::app {

// The given mode if non-empty, else `env` (NBL_APP_MODE) if non-empty, else "AGENT"; upper-cased; anything but
// "AGENT" or "CLIENT" becomes "AGENT".
std::string choose_mode(const std::string& given, const std::string& env);

}  // namespace nimbrel::app
