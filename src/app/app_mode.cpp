#include "app_mode.h"

#include <algorithm>
#include <cctype>

namespace nimbrel::app {

std::string choose_mode(const std::string& given, const std::string& env) {
    std::string mode = !given.empty() ? given : !env.empty() ? env : "AGENT";
    std::transform(mode.begin(), mode.end(), mode.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return mode == "CLIENT" ? "CLIENT" : "AGENT";
}

bool _is_dark(const std::string& choice, bool system_prefers_light) {
    if (choice == "Системная" || choice == "System" || choice == "Авто") return !system_prefers_light;
    return choice == "Тёмная" || choice == "Dark";
}

}  // namespace nimbrel::app
