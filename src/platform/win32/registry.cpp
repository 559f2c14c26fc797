// Per-user registry: the agent token backup, the autostart entry and the app colour preference.
#include <windows.h>

#include <vector>

#include "platform/platform.h"
#include "platform/win32/dpapi.h"
#include "platform/win32/wide_text.h"

namespace nimbrel::platform {
namespace {

constexpr const wchar_t* kTokenKey = L"Software\\Nimbrel";
constexpr const wchar_t* kTokenValue = L"AgentToken";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"NimbrelAgent";
constexpr const wchar_t* kThemeKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

struct RawValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

std::optional<RawValue> read_value(const wchar_t* key, const wchar_t* name) {
    RawValue v;
    // RRF_NOEXPAND keeps REG_EXPAND_SZ as stored; strings come back terminated either way.
    const DWORD flags = RRF_RT_ANY | RRF_NOEXPAND;
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, flags, &v.type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Room for a terminator the system may add to a string stored without one.
        v.data.resize(size + sizeof(wchar_t));
        size = static_cast<DWORD>(v.data.size());
        LONG rc = RegGetValueW(HKEY_CURRENT_USER, key, name, flags, &v.type, v.data.data(), &size);
        if (rc == ERROR_SUCCESS) {
            v.data.resize(size);
            return v;
        }
        if (rc != ERROR_MORE_DATA) return std::nullopt;  // else the value grew meanwhile; `size` is the new need
    }
    return std::nullopt;
}

std::wstring as_text(const RawValue& v) {
    const auto* p = reinterpret_cast<const wchar_t*>(v.data.data());
    size_t n = v.data.size() / sizeof(wchar_t);
    size_t len = 0;
    while (len < n && p[len] != L'\0')
        ++len;
    return std::wstring(p, len);
}

bool write_value(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, size_t size) {
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) != ERROR_SUCCESS)
        return false;
    LONG rc = RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
    RegCloseKey(k);
    return rc == ERROR_SUCCESS;
}

// A value that is already gone counts as removed.
bool delete_value(const wchar_t* key, const wchar_t* name) {
    LONG rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
}

}  // namespace

std::string read_backup_token() {
    auto v = read_value(kTokenKey, kTokenValue);
    if (!v) return {};
    if (v->type == REG_BINARY) {
        auto plain =
            win32::dpapi_unprotect(std::string_view(reinterpret_cast<const char*>(v->data.data()), v->data.size()));
        return plain.value_or(std::string());
    }
    if (v->type == REG_SZ) {
        // Written by hand or by an older version: take it, and keep it protected from now on.
        std::string token = win32::narrow(as_text(*v));
        if (!token.empty()) write_backup_token(token);
        return token;
    }
    return {};
}

bool write_backup_token(std::string_view token) {
    auto sealed = win32::dpapi_protect(token);
    if (!sealed) return false;
    return write_value(kTokenKey, kTokenValue, REG_BINARY, sealed->data(), sealed->size());
}

void clear_backup_token() {
    delete_value(kTokenKey, kTokenValue);
}

bool set_autostart(bool enabled, const std::filesystem::path& executable) {
    if (!enabled) return delete_value(kRunKey, kRunValue);
    std::wstring command = L"\"" + executable.wstring() + L"\" --minimized";
    return write_value(kRunKey, kRunValue, REG_SZ, command.c_str(), (command.size() + 1) * sizeof(wchar_t));
}

bool autostart_enabled() {
    auto v = read_value(kRunKey, kRunValue);
    return v && (v->type == REG_SZ || v->type == REG_EXPAND_SZ) && !as_text(*v).empty();
}

bool system_prefers_light() {
    DWORD light = 0;
    DWORD size = sizeof light;
    // Anything but a readable number counts as dark.
    if (RegGetValueW(HKEY_CURRENT_USER, kThemeKey, L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) !=
        ERROR_SUCCESS)
        return false;
    return light != 0;
}

// Windows announces a theme change only as a window message to top-level windows; the periodic question reads
// the registry value instead, so this watch has nothing to listen to.
struct SystemThemeWatch::Impl {};

SystemThemeWatch::SystemThemeWatch(std::function<void(bool)>) : impl_(std::make_unique<Impl>()) {}

SystemThemeWatch::~SystemThemeWatch() = default;

bool SystemThemeWatch::listening() const {
    return false;
}

}  // namespace nimbrel::platform
