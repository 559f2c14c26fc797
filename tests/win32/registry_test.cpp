/*
 * Checks what the platform layer stores in and reads from the current user's registry: the backup
 * token, the autostart entry and the theme setting. Every test runs on the ScratchRegistry
 * fixture, which redirects HKEY_CURRENT_USER to an empty scratch key, so the product code uses its
 * normal paths without touching the user's settings. Tests prepare or inspect values through the
 * fixture's raw helpers and compare them with what the platform functions report.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "win32_test_support.h"

namespace platform = nimbrel::platform;
using namespace nimbrel::testing;

namespace {
// These paths are relative to HKEY_CURRENT_USER and have to match the ones the platform code uses;
// otherwise the raw helpers would look at a different key.
constexpr const wchar_t* kTokenKey = L"Software\\Nimbrel";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kThemeKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// Turns the raw bytes of a REG_SZ value into text. The stored terminator counts as data, so "ab"
// arrives as 6 bytes, becomes 3 characters and ends as 2 once the trailing null is stripped.
std::wstring as_text(const std::string& bytes) {
    std::wstring s(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    while (!s.empty() && s.back() == L'\0')
        s.pop_back();
    return s;
}
}  // namespace

using Win32BackupToken = ScratchRegistry;

TEST_F(Win32BackupToken, IsStoredAsAProtectedBinaryValueAndReadBack) {
    const std::string token = "agent-token-0123456789abcdef";
    ASSERT_TRUE(platform::write_backup_token(token));
    auto raw = raw_value(kTokenKey, L"AgentToken");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, static_cast<DWORD>(REG_BINARY));
    // The token must not be readable in the stored bytes. The next check opens them through the
    // system call directly, which shows that the value is a plain DPAPI blob with no extra
    // wrapping.
    EXPECT_EQ(raw->bytes.find(token), std::string::npos);
    EXPECT_EQ(system_unprotect(raw->bytes), token);
    EXPECT_EQ(platform::read_backup_token(), token);
}

// Reading has a side effect here: a token found as REG_SZ is returned and also written back as a
// protected REG_BINARY value. The second read therefore takes the protected path and must give the
// same text, including the non-ASCII letter.
TEST_F(Win32BackupToken, APlainStringIsTakenAndRewrittenProtected) {
    put_string(kTokenKey, L"AgentToken", L"plain-token-Ж");
    EXPECT_EQ(platform::read_backup_token(), "plain-token-Ж");
    auto raw = raw_value(kTokenKey, L"AgentToken");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(system_unprotect(raw->bytes), "plain-token-Ж");
    EXPECT_EQ(platform::read_backup_token(), "plain-token-Ж");
}

TEST_F(Win32BackupToken, ClearRemovesTheValueButKeepsTheKeyAndIsSilentWhenNothingIsLeft) {
    ASSERT_TRUE(platform::write_backup_token("token"));
    platform::clear_backup_token();
    EXPECT_FALSE(raw_value(kTokenKey, L"AgentToken"));
    EXPECT_TRUE(key_exists(kTokenKey));
    EXPECT_EQ(platform::read_backup_token(), "");
    // Clearing again when the value is already gone must do no harm.
    platform::clear_backup_token();
    EXPECT_EQ(platform::read_backup_token(), "");
}

TEST_F(Win32BackupToken, AValueThatCannotBeReadGivesNoToken) {
    // This case has to come first, because put_raw below creates the key.
    EXPECT_EQ(platform::read_backup_token(), "") << "no key";
    const char garbage[] = "not a protected blob";
    put_raw(kTokenKey, L"AgentToken", REG_BINARY, garbage, sizeof garbage);
    EXPECT_EQ(platform::read_backup_token(), "") << "binary that does not open";
    // Overwrites the same value with another type, so the reader now meets a REG_DWORD where it
    // expects binary data or a string.
    put_dword(kTokenKey, L"AgentToken", 42);
    EXPECT_EQ(platform::read_backup_token(), "") << "a number";
}

using Win32Autostart = ScratchRegistry;

TEST_F(Win32Autostart, RunValueIsTheQuotedExecutableWithMinimizedAndIsReplacedThenRemoved) {
    EXPECT_FALSE(platform::autostart_enabled());
    // The paths contain a space, an apostrophe and Cyrillic letters. Each pass overwrites the
    // entry of the pass before, which also covers replacement.
    const std::wstring executables[] = {
        L"C:\\Program Files\\Nimbrel\\Nimbrel Agent.exe",
        L"C:\\Users\\O'Neil\\AppData\\Local\\Nimbrel\\nimbrel.exe",
        L"C:\\Users\\Ольга\\Nimbrel\\nimbrel.exe",
    };
    for (const auto& exe : executables) {
        SCOPED_TRACE(narrow(exe));
        ASSERT_TRUE(platform::set_autostart(true, std::filesystem::path(exe)));
        auto raw = raw_value(kRunKey, L"NimbrelAgent");
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
        // The quotes keep a path with spaces in one piece when Windows runs the entry: "C:\Program
        // Files\Nimbrel\Nimbrel Agent.exe" --minimized.
        EXPECT_EQ(as_text(raw->bytes), L"\"" + exe + L"\" --minimized");
        EXPECT_TRUE(platform::autostart_enabled());
    }
    // Switching off works with an empty path, as the entry is found by its name and not by the
    // executable.
    EXPECT_TRUE(platform::set_autostart(false, {}));
    EXPECT_FALSE(raw_value(kRunKey, L"NimbrelAgent"));
    EXPECT_FALSE(platform::autostart_enabled());
    EXPECT_TRUE(platform::set_autostart(false, {})) << "removing a missing value is no failure";
}

// The Run key is shared with other programs, so switching autostart on and off may touch only this
// program's own value.
TEST_F(Win32Autostart, OtherRunEntriesAreLeftAlone) {
    put_string(kRunKey, L"OtherApp", L"\"C:\\Other\\other.exe\"");
    ASSERT_TRUE(platform::set_autostart(true, std::filesystem::path(L"C:\\Nimbrel\\nimbrel.exe")));
    ASSERT_TRUE(platform::set_autostart(false, {}));
    auto other = raw_value(kRunKey, L"OtherApp");
    ASSERT_TRUE(other);
    EXPECT_EQ(as_text(other->bytes), L"\"C:\\Other\\other.exe\"");
}

using Win32SystemTheme = ScratchRegistry;

TEST_F(Win32SystemTheme, AppsUseLightThemeDecidesAndAnythingUnreadableIsDark) {
    EXPECT_FALSE(platform::system_prefers_light()) << "missing";
    put_dword(kThemeKey, L"AppsUseLightTheme", 1);
    EXPECT_TRUE(platform::system_prefers_light()) << "1";
    put_dword(kThemeKey, L"AppsUseLightTheme", 0);
    EXPECT_FALSE(platform::system_prefers_light()) << "0";
    // Replaces the number with the string "1", so the type matters as well as the content, and a
    // string counts as unreadable.
    put_string(kThemeKey, L"AppsUseLightTheme", L"1");
    EXPECT_FALSE(platform::system_prefers_light()) << "not a number";
}
