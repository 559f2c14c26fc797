/*
 * Maps nullopt to unsetenv and any value, empty included, to an overwriting setenv.
 */
#include "platform/env.h"

#include <cstdlib>

namespace nimbrel::platform {

bool set_env(const std::string& name, const std::optional<std::string>& value) {
    return (value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str())) == 0;
}

}  // namespace nimbrel::platform
