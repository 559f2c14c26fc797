/*
 * Builds the text of a PowerShell script that replaces a program file once its process has ended.
 * The caller's strings pass through ps_quote into variables at the top, and the fixed body refers
 * to those variables alone.
 */
#include "platform/ps_script.h"

namespace nimbrel::platform {

// PowerShell also ends a single-quoted string at the typographic quotes U+2018 to U+201B, which Windows
// allows in file names; each of them is doubled like the plain one (UTF-8: E2 80 98..9B).
std::string ps_quote(const std::string& text) {
    std::string out = "'";
    for (size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed, and then 0xE2 would be negative and never match.
        auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        if (text[i] == '\'') {
            out += "''";
        } else if (byte(i) == 0xE2 && i + 2 < text.size() && byte(i + 1) == 0x80 && byte(i + 2) >= 0x98 &&
                   byte(i + 2) <= 0x9B) {
            out.append(text, i, 3);
            out.append(text, i, 3);
            // The loop's own step adds the third byte.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out + "'";
}

std::string deferred_update_script(long pid, const std::string& target, const std::string& file,
                                   const std::string& relaunch_arg) {
    std::string s;
    // Errors are silent throughout the script; Copy-Item overrides this with Stop, without which
    // its catch block would not run and a failed copy would not be retried.
    s += "$ErrorActionPreference = 'SilentlyContinue'\r\n";
    s += "$procId = " + std::to_string(pid) + "\r\n";
    s += "$target = " + ps_quote(target) + "\r\n";
    s += "$source = " + ps_quote(file) + "\r\n";
    s += "$relaunchArg = " + ps_quote(relaunch_arg) + "\r\n";
    // 90 rounds of 500 ms make the 45 s limit, after which the script goes on even if the process
    // still runs. The copy is retried for about 10 s, and the target is started whether or not it
    // succeeded.
    s += "for ($i = 0; $i -lt 90; $i++) {\r\n"
         "    if (-not (Get-Process -Id $procId -ErrorAction SilentlyContinue)) { break }\r\n"
         "    Start-Sleep -Milliseconds 500\r\n"
         "}\r\n"
         "Start-Sleep -Milliseconds 500\r\n"
         "for ($i = 0; $i -lt 20; $i++) {\r\n"
         "    try {\r\n"
         "        Copy-Item -LiteralPath $source -Destination $target -Force -ErrorAction Stop\r\n"
         "        break\r\n"
         "    } catch {\r\n"
         "        Start-Sleep -Milliseconds 500\r\n"
         "    }\r\n"
         "}\r\n"
         "if ($relaunchArg -ne '') {\r\n"
         "    Start-Process -FilePath $target -ArgumentList $relaunchArg\r\n"
         "} else {\r\n"
         "    Start-Process -FilePath $target\r\n"
         "}\r\n"
         "Remove-Item -LiteralPath $MyInvocation.MyCommand.Path -Force -ErrorAction SilentlyContinue\r\n";
    return s;
}

}  // namespace nimbrel::platform
