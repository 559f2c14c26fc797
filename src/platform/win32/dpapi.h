// The user's data protection (DPAPI): bytes sealed so that only the same Windows account can open them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::platform::win32 {

std::optional<std::string> dpapi_protect(std::string_view plain);
std::optional<std::string> dpapi_unprotect(std::string_view blob);

}  // namespace nimbrel::platform::win32
