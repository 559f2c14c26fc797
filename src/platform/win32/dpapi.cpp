/*
 * Seals and opens bytes with the Windows data protection API, bound to the current user's account.
 * Both directions forbid any prompt, so a call that would need one fails and gives nullopt.
 */
#include "platform/win32/dpapi.h"

// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

namespace nimbrel::platform::win32 {

namespace {
// Points at the caller's bytes without copying them, so they must outlive the call. The cast is
// there because DATA_BLOB has no const pointer.
DATA_BLOB as_blob(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}
}  // namespace

std::optional<std::string> dpapi_protect(std::string_view plain) {
    DATA_BLOB in = as_blob(plain);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The API allocates the output, and the caller must release it with LocalFree.
    LocalFree(out.pbData);
    return sealed;
}

std::optional<std::string> dpapi_unprotect(std::string_view blob) {
    DATA_BLOB in = as_blob(blob);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The opened secret should not linger in freed memory.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
}

}  // namespace nimbrel::platform::win32
