/*
 * Exercises the platform layer through its real effects: files on disk, started programs, system
 * figures and piped input. For argument passing, arguments_received sets an environment variable,
 * the code under test starts a copy of this test program, and that copy writes its arguments to a
 * file which the parent polls for. The console test instead starts a child with a role on its
 * command line and checks the file it leaves behind. Each test that touches files works inside its
 * own ScratchDir.
 */
#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/platform.h"
#include "win32_test_support.h"

namespace fs = std::filesystem;
namespace platform = nimbrel::platform;
using namespace nimbrel::testing;

TEST(Win32AtomicWrite, ReplacesAnExistingFileAndLeavesNoTemporary) {
    ScratchDir dir(L"замена файла");
    const fs::path target = dir.path() / L"config.json";
    // The first text is longer than the second, so bytes left over from it would show up in the
    // comparison below.
    ASSERT_TRUE(platform::write_file_atomic(target, "old content that is longer than the new one"));
    std::string error;
    ASSERT_TRUE(platform::write_file_atomic(target, "{\"new\": true}", &error)) << error;
    EXPECT_EQ(read_file(target), "{\"new\": true}");
    EXPECT_FALSE(fs::exists(fs::path(target.wstring() + L".tmp")));
}

// Covers the two stages at which a write can fail, told apart by the prefix of the error text:
// "rename: " when the target is locked, "open: " when its folder does not exist.
TEST(Win32AtomicWrite, AReplaceThatCannotHappenKeepsTheOldFileAndSaysWhy) {
    ScratchDir dir(L"blocked");
    const fs::path target = dir.path() / L"config.json";
    ASSERT_TRUE(platform::write_file_atomic(target, "old"));
    {
        // Another program holds the file open without allowing it to be replaced.
        HANDLE held = CreateFileW(target.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::string error;
        EXPECT_FALSE(platform::write_file_atomic(target, "new", &error));
        // rfind with position 0 can match only at the start, so this is a prefix check that leaves
        // the system's own wording free.
        EXPECT_EQ(error.rfind("rename: ", 0), 0u) << error;
        CloseHandle(held);
    }
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(fs::exists(fs::path(target.wstring() + L".tmp")));

    std::string error;
    EXPECT_FALSE(platform::write_file_atomic(dir.path() / L"missing" / L"x.json", "x", &error));
    EXPECT_EQ(error.rfind("open: ", 0), 0u) << error;
}

namespace {
// Runs `start` with the echo role armed and returns what the started program received.
template <class Start>
std::optional<std::string> arguments_received(const fs::path& echo_file, Start start) {
    // Children inherit this process's environment, so the variable reaches the copy without
    // appearing among the arguments being tested. main looks at it before anything else.
    SetEnvironmentVariableW(kEchoEnv, echo_file.wstring().c_str());
    bool started = start();
    // Cleared at once, because any later child of this process would also echo its arguments
    // instead of playing its role.
    SetEnvironmentVariableW(kEchoEnv, nullptr);
    // A failed start returns immediately rather than waiting 30 seconds for a file that nobody
    // will write.
    if (!started) return std::nullopt;
    return wait_for_file(echo_file, 30000);
}
}  // namespace

TEST(Win32SpawnDetached, TheProgramReceivesEveryArgumentUnchanged) {
    ScratchDir dir(L"spawn");
    // Each entry strains the quoting in its own way. An empty argument disappears unless it is
    // quoted, and a trailing backslash can swallow a closing quote. Two backslashes before a quote
    // must be sent as five and the quote, since the receiver halves four of them and uses the
    // fifth to escape the quote.
    const std::vector<std::string> args = {"--updated",  "with space", "",          "quote\"inside",
                                           "trailing\\", "two\\\\\"q", "tab\there", "Кириллица"};
    auto got = arguments_received(dir.path() / L"args.txt",
                                  [&] { return platform::spawn_detached(platform::executable_path(), args); });
    ASSERT_TRUE(got);
    std::string expected;
    // Mirrors the echo role, which ends every argument with a newline, so the empty argument
    // appears as a blank line.
    for (const auto& a : args)
        expected += a + "\n";
    EXPECT_EQ(*got, expected);
    EXPECT_FALSE(platform::spawn_detached(dir.path() / L"missing.exe", {}));
}

TEST(Win32PowerShell, TheScriptRunsHiddenWithoutProfileFromTheSystemFolder) {
    // The test writes a powershell.exe into the system folder, so it must not go on where a real
    // one lives.
    if (!running_under_wine()) GTEST_SKIP() << "needs a stand-in for powershell.exe, which only Wine lacks";
    wchar_t system_dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    ASSERT_GT(n, 0u);
    const fs::path stand_in =
        fs::path(std::wstring(system_dir, n)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
    // Wine has no PowerShell of its own; a file found here is a stand-in left by an interrupted run.
    fs::create_directories(stand_in.parent_path());
    fs::copy_file(platform::executable_path(), stand_in, fs::copy_options::overwrite_existing);

    ScratchDir dir(L"powershell");
    const fs::path script = dir.path() / L"O'Neil update" / L"nbl_update_42.ps1";
    auto got = arguments_received(dir.path() / L"args.txt", [&] { return platform::start_powershell_script(script); });
    std::error_code ec;
    fs::remove_all(stand_in.parent_path().parent_path(), ec);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got,
              "-NoProfile\n-WindowStyle\nHidden\n-ExecutionPolicy\nBypass\n-File\n" + narrow(script.wstring()) + "\n");
}

TEST(Win32SelfUpdate, AnUnsignedBuildNeitherReplacesItselfNorPassesThePublisherCheck) {
    EXPECT_EQ(platform::self_update_target(), fs::path());
    std::string why;
    // The same file is given on both sides, so a difference between publishers cannot be the
    // cause; the text checked below pins the failure to the absent signature.
    EXPECT_FALSE(platform::verify_same_publisher(platform::executable_path(), platform::executable_path(), &why));
    EXPECT_NE(why.find("не подписан"), std::string::npos) << why;
}

TEST(Win32System, DescribesTheMachineAndItsLoad) {
    auto os = platform::os_info();
    ASSERT_TRUE(os);
    EXPECT_EQ(os->system, "Windows");
    EXPECT_EQ(os->machine, "AMD64");
    EXPECT_FALSE(os->release.empty());
    EXPECT_FALSE(platform::host_name().empty());
    // Tied to the name of the built test program, so renaming that target means changing this line
    // too.
    EXPECT_EQ(platform::executable_path().filename(), fs::path(L"win32_platform_test.exe"));
    EXPECT_TRUE(platform::list_network_interfaces());
    for (auto figure :
         {platform::cpu_usage_percent(100), platform::memory_usage_percent(), platform::disk_usage_percent()}) {
        // Must come before the dereferences below, since a figure that could not be obtained is
        // empty.
        ASSERT_TRUE(figure);
        EXPECT_GE(*figure, 0.0);
        EXPECT_LE(*figure, 100.0);
    }
    auto up = platform::uptime_seconds();
    ASSERT_TRUE(up);
    EXPECT_GE(*up, 0);
}

TEST(Win32Console, PipedInputIsReadLineByLineWithoutLineEndsUntilItEnds) {
    ScratchDir dir(L"console");
    const fs::path out = dir.path() / L"lines.txt";
    // The input holds three lines: one ended by CRLF, an empty one, and one cut off by the end of
    // the pipe. The empty line must come back as "[]" and not be taken for the end of input.
    ASSERT_EQ(run_child({kReadSecretRole, out.wstring()}, std::string("s3cret Ж\r\n\r\nlast without end")), 0);
    EXPECT_EQ(read_file(out), "pipe\n[s3cret Ж]\n[]\n[last without end]\n");
}
