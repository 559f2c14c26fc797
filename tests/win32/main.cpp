// The Windows test program. Some tests start it again as a child with a role; otherwise it runs the tests.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/console.h"
#include "platform/platform.h"
#include "win32_test_support.h"

using namespace nimbrel::testing;

namespace {

// Writes the arguments exactly as this process received them, so the parent can compare them with what it
// asked to pass.
int echo_arguments(const std::wstring& out_file) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 2;
    std::string text;
    for (int i = 1; i < argc; ++i)
        text += narrow(argv[i]) + "\n";
    LocalFree(argv);
    return nimbrel::platform::write_file_atomic(std::filesystem::path(out_file), text) ? 0 : 3;
}

int read_secret_role(const std::wstring& out_file) {
    std::string text = nimbrel::platform::stdin_is_terminal() ? "terminal\n" : "pipe\n";
    while (auto line = nimbrel::platform::read_secret_line("Ключ: "))
        text += "[" + *line + "]\n";
    return nimbrel::platform::write_file_atomic(std::filesystem::path(out_file), text) ? 0 : 3;
}

int acquire_role(const std::wstring& name, const std::wstring& title, const std::wstring& wait_ms = L"0") {
    auto instance = nimbrel::platform::SingleInstance::acquire(narrow(name), narrow(title),
                                                               std::chrono::milliseconds(std::stoi(wait_ms)));
    return instance ? kChildAcquired : kChildRefused;
}

}  // namespace

int main(int argc, char** argv) {
    wchar_t echo_file[1024];
    DWORD n = GetEnvironmentVariableW(kEchoEnv, echo_file, 1024);
    if (n > 0 && n < 1024) return echo_arguments(echo_file);

    int wargc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    if (wargv && wargc == 4 && std::wstring(wargv[1]) == kAcquireRole) return acquire_role(wargv[2], wargv[3]);
    if (wargv && wargc == 5 && std::wstring(wargv[1]) == kAcquireRole)
        return acquire_role(wargv[2], wargv[3], wargv[4]);
    if (wargv && wargc == 3 && std::wstring(wargv[1]) == kReadSecretRole) return read_secret_role(wargv[2]);
    if (wargv) LocalFree(wargv);

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
