// The deferred update script for Windows PowerShell. Generated on every system so its text is tested anywhere.
#pragma once

#include <string>

namespace nimbrel::platform {

// The text as a PowerShell single-quoted literal: nothing inside it is expanded.
std::string ps_quote(const std::string& text);

// Waits for process `pid` to end (at most 45 s), copies `file` over `target` (20 tries), starts the target
// with `relaunch_arg` and deletes itself. Paths and the argument are embedded only as quoted literals.
std::string deferred_update_script(long pid, const std::string& target, const std::string& file,
                                   const std::string& relaunch_arg);

// UTF-8 byte-order mark: Windows PowerShell reads a script without one in the legacy code page.
inline constexpr const char* UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace nimbrel::platform
