// Helpers for tests of the Windows side of the OS layer: a private registry hive, child processes of this
// test program, and scratch folders.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrel::testing {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

// HKEY_CURRENT_USER of this process is redirected to a fresh scratch key for the test's duration, so the
// tests never read or change the settings of the account that runs them.
class ScratchRegistry : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    struct Value {
        DWORD type = REG_NONE;
        std::string bytes;
    };
    static std::optional<Value> raw_value(const wchar_t* key, const wchar_t* name);
    static void put_raw(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, size_t size);
    static void put_string(const wchar_t* key, const wchar_t* name, const std::wstring& text);
    static void put_dword(const wchar_t* key, const wchar_t* name, DWORD value);
    static bool key_exists(const wchar_t* key);

  private:
    std::wstring scratch_;
    HKEY key_ = nullptr;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchDir {
  public:
    explicit ScratchDir(const std::wstring& leaf);
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs this test program again with `args`, pumping this thread's window messages while it runs;
// the child's exit code, or -1 when it could not start or did not end within the time limit.
// `input`, when given, is the child's standard input through a pipe.
int run_child(const std::vector<std::wstring>& args, const std::optional<std::string>& input = std::nullopt);

// Waits (bounded) for a file that another process writes, and returns its content once it reads non-empty.
std::optional<std::string> wait_for_file(const std::filesystem::path& file, int timeout_ms);

std::string read_file(const std::filesystem::path& file);

// The data protection of the system itself, to check our values without our code.
std::optional<std::string> system_unprotect(const std::string& blob, const std::string& entropy = {});
std::optional<std::string> system_protect(const std::string& plain, const std::string& entropy = {});
std::optional<std::string> base64_decode(const std::string& text);
std::string base64_encode(const std::string& bytes);

bool running_under_wine();

// Roles of this program when a test starts it as a child (see main.cpp).
inline constexpr wchar_t kAcquireRole[] = L"--child-acquire";
inline constexpr int kChildRefused = 10;
inline constexpr int kChildAcquired = 11;
// Reads secret lines from standard input until its end and writes what it got to the file it is given.
inline constexpr wchar_t kReadSecretRole[] = L"--child-read-secret";
// When set, the program writes its arguments, one a line, to the file it names, and exits.
inline constexpr wchar_t kEchoEnv[] = L"NBL_TEST_ECHO_FILE";

}  // namespace nimbrel::testing
