#include <cstdlib>

#include "platform/env.h"

namespace nimbrel::platform {

bool set_env(const std::string& name, const std::optional<std::string>& value) {
    // An empty value removes the variable; the C runtime keeps its copy and the system's in step.
    return _putenv_s(name.c_str(), value ? value->c_str() : "") == 0;
}

}  // namespace nimbrel::platform
