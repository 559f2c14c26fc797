#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/wide_text.h"

namespace nimbrel::platform {

namespace {

// One argument as the C runtime's parser (CommandLineToArgvW) reads it back: quoted when it holds blanks,
// quotes or nothing, with the backslashes before a quote doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') slashes = slashes * 2 + 1;
        line.append(slashes, L'\\');
        slashes = 0;
        line += c;
    }
    line.append(slashes * 2, L'\\');  // before the closing quote
    line += L'"';
}

bool create_detached(const std::wstring& program, const std::vector<std::wstring>& args, DWORD flags) {
    std::wstring line;
    append_quoted(line, program);
    for (const auto& a : args) {
        line += L' ';
        append_quoted(line, a);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The program is named explicitly, so no search path decides which file runs; no handle is inherited.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

}  // namespace

bool spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::wstring> wide;
    for (const auto& a : args)
        wide.push_back(win32::widen(a));
    return create_detached(program.wstring(), wide, DETACHED_PROCESS);
}

bool start_powershell_script(const std::filesystem::path& script) {
    // Windows PowerShell from the system folder, never whatever powershell.exe a search path finds first.
    wchar_t system_dir[MAX_PATH] = {};
    UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    std::wstring powershell = std::wstring(system_dir, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
    return create_detached(
        powershell,
        {L"-NoProfile", L"-WindowStyle", L"Hidden", L"-ExecutionPolicy", L"Bypass", L"-File", script.wstring()},
        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
}

}  // namespace nimbrel::platform
