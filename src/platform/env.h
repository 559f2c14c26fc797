// This process's environment.
#pragma once

#include <optional>
#include <string>

namespace nimbrel::platform {

// Sets a variable, or removes it when `value` is nullopt; std::getenv sees the change at once.
bool set_env(const std::string& name, const std::optional<std::string>& value);

}  // namespace nimbrel::platform
