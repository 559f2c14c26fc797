/*
 * Converts between UTF-8 and UTF-16 and words Win32 error codes as UTF-8 text. Each converter
 * calls the system twice, first to measure and then to fill, and returns an empty string if
 * measuring fails.
 */
#include "platform/win32/wide_text.h"

#include <windows.h>

namespace nimbrel::platform::win32 {

std::wstring widen(std::string_view utf8) {
    // The API treats a zero length as an error, so empty input is answered here.
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string error_text(unsigned long code) {
    wchar_t* buf = nullptr;
    // The system allocates the text and stores its address in buf, so it is copied and then
    // released with LocalFree.
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    std::string out = narrow(text);
    // The number is kept in either case: "Access is denied. (5)", or "error 5" without a text.
    return out.empty() ? "error " + std::to_string(code) : out + " (" + std::to_string(code) + ")";
}

}  // namespace nimbrel::platform::win32
