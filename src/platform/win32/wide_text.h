// UTF-8 at the interface, UTF-16 towards the Win32 API.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// The system's text for an error code, without the trailing line break.
std::string error_text(unsigned long code);

}  // namespace nimbrel::platform::win32
