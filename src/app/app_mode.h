// The application mode, fixed for the life of the process.
#pragma once

#include <string>

namespace nimbrel::app {

// The given mode if non-empty, else `env` (NBL_APP_MODE) if non-empty, else "AGENT"; upper-cased; anything but
// "AGENT" or "CLIENT" becomes "AGENT".
std::string choose_mode(const std::string& given, const std::string& env);

// A theme choice resolved to dark or light: "Системная" (also "System", "Авто") follows the desktop, "Тёмная"
// (also "Dark") is dark, anything else light.
bool _is_dark(const std::string& choice, bool system_prefers_light);

}  // namespace nimbrel::app
