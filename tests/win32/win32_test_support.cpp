/*
 * Shared helpers for the Windows tests: text conversion, a redirected registry, scratch folders,
 * child processes and direct access to the system's data protection and base64 functions. The
 * crypto helpers call the system themselves, so tests can compare the product's output with an
 * independent result. ScratchRegistry changes HKEY_CURRENT_USER for the whole process between
 * SetUp and TearDown. run_child starts this same executable again, and main picks the role from
 * the arguments.
 */
#include "win32_test_support.h"

#include <dpapi.h>
#include <wincrypt.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace nimbrel::testing {

namespace fs = std::filesystem;

std::wstring widen(const std::string& utf8) {
    // A length of zero makes the conversion call fail, so empty text is answered here. The first
    // call below measures and the second fills; with an explicit length no terminator is counted,
    // and "Ж" goes from 2 bytes to 1 wide character.
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Gives each test a scratch key of its own, named from the process id and a counter, and then
// makes HKEY_CURRENT_USER point to it. The key has to be opened before the override, while the
// predefined handle still means the real user hive.
void ScratchRegistry::SetUp() {
    static std::atomic<int> counter{0};
    scratch_ = L"Software\\NimbrelTests\\" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, scratch_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, key_), ERROR_SUCCESS);
    // Prove the redirection before any test writes through HKEY_CURRENT_USER.
    put_dword(L"Probe", L"v", 7);
    DWORD v = 0, size = sizeof v;
    // Reads through key_ and not through HKEY_CURRENT_USER, so the value is found only if the
    // write above really landed in the scratch key.
    ASSERT_EQ(RegGetValueW(key_, L"Probe", L"v", RRF_RT_REG_DWORD, nullptr, &v, &size), ERROR_SUCCESS);
    ASSERT_EQ(v, 7u);
    // Drops the probe so that the test starts with an empty hive.
    ASSERT_EQ(RegDeleteTreeW(key_, L"Probe"), ERROR_SUCCESS);
}

void ScratchRegistry::TearDown() {
    // The override must go first: scratch_ is a path in the real hive and would otherwise be
    // looked up inside the scratch key itself.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the key may never have been
    // opened.
    if (key_) RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, scratch_.c_str());
}

// Returns the type and the exact bytes, terminator included, with no conversion, so tests see what
// was really stored. A missing key and a missing value both give nullopt.
std::optional<ScratchRegistry::Value> ScratchRegistry::raw_value(const wchar_t* key, const wchar_t* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return std::nullopt;
    Value v;
    DWORD size = 0;
    // The first query only learns the size, the second fetches the data, and the buffer is then
    // cut to the size actually returned.
    LONG rc = RegQueryValueExW(k, name, nullptr, &v.type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        v.bytes.resize(size);
        rc = RegQueryValueExW(k, name, nullptr, &v.type, reinterpret_cast<BYTE*>(v.bytes.data()), &size);
        v.bytes.resize(size);
    }
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return v;
}

void ScratchRegistry::put_raw(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, size_t size) {
    HKEY k = nullptr;
    // Creates the key if needed, along with its parents. A failing ASSERT leaves only this helper;
    // the calling test is marked as failed but carries on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // EXPECT rather than ASSERT, so the key is still closed when the write fails.
    EXPECT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

void ScratchRegistry::put_string(const wchar_t* key, const wchar_t* name, const std::wstring& text) {
    // The size is in bytes and includes the terminator, so "1" is stored as 4 bytes.
    put_raw(key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

void ScratchRegistry::put_dword(const wchar_t* key, const wchar_t* name, DWORD value) {
    put_raw(key, name, REG_DWORD, &value, sizeof value);
}

bool ScratchRegistry::key_exists(const wchar_t* key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// The folder is <temp>/nbl-win32-test-<process id>/<leaf>. It is emptied first because process ids
// are reused and an interrupted run may have left files there.
ScratchDir::ScratchDir(const std::wstring& leaf) {
    path_ = fs::temp_directory_path() / (L"nbl-win32-test-" + std::to_wstring(GetCurrentProcessId())) / leaf;
    fs::remove_all(path_);
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Removes the per-process parent as well as the leaf, so only one ScratchDir should be alive
    // at a time. Errors are swallowed because a destructor must not throw.
    fs::remove_all(path_.parent_path(), ec);
}

namespace {
void pump_messages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}
}  // namespace

// Starts this program with the given arguments, optionally feeds it input through a pipe, and
// returns its exit code, or -1 if it could not start or did not finish within 60 seconds. Messages
// are handled during the wait because the calling thread may own a window that the child acts on.
int run_child(const std::vector<std::wstring>& args, const std::optional<std::string>& input) {
    std::wstring exe = platform::executable_path().wstring();
    std::wstring line = L"\"" + exe + L"\"";
    // Arguments are put in quotes but not escaped, so callers must not pass one that contains a
    // quote or ends in a backslash.
    for (const auto& a : args)
        line += L" \"" + a + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    HANDLE read_end = nullptr, write_end = nullptr;
    if (input) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return -1;
        // The child must not inherit the writing end: its own open copy would keep the pipe alive
        // and it would never see the end of input.
        SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = read_end;
        // Once STARTF_USESTDHANDLES is set, all three handles are taken from this structure, so
        // the output handles have to be passed along too.
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION pi{};
    BOOL started =
        CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, input ? TRUE : FALSE, 0, nullptr, nullptr, &si, &pi);
    if (read_end) CloseHandle(read_end);
    if (write_end) {
        // The pipe holds far more than these few lines, so writing before the child reads cannot block.
        DWORD written = 0;
        if (started) WriteFile(write_end, input->data(), static_cast<DWORD>(input->size()), &written, nullptr);
        // Closing the last writing end is what tells the child that the input is over.
        CloseHandle(write_end);
    }
    if (!started) return -1;
    CloseHandle(pi.hThread);
    const ULONGLONG deadline = GetTickCount64() + 60000;
    int code = -1;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;
        // Waits for the process or for a window message, whichever comes first. The time left is
        // worked out anew each round, so a stream of messages cannot push the deadline back.
        DWORD r = MsgWaitForMultipleObjects(1, &pi.hProcess, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) {
            DWORD exit_code = 0;
            GetExitCodeProcess(pi.hProcess, &exit_code);
            code = static_cast<int>(exit_code);
            break;
        }
        // WAIT_OBJECT_0 + 1 means that messages are waiting. Anything else is a timeout or an
        // error and leaves the code at -1, which ends the child below.
        if (r != WAIT_OBJECT_0 + 1) break;
        pump_messages();
    }
    if (code == -1) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    pump_messages();
    return code;
}

// Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string,
// which wait_for_file relies on.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls every 50 ms, so 30000 gives 600 tries. An empty file counts as not ready, so this cannot
// be used to wait for a file that is meant to be empty.
std::optional<std::string> wait_for_file(const fs::path& file, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        std::error_code ec;
        // Under Wine a file that has just been renamed into place can exist for a moment before it opens.
        if (fs::exists(file, ec)) {
            std::string text = read_file(file);
            if (!text.empty()) return text;
        }
        Sleep(50);
    }
    return std::nullopt;
}

namespace {
// The blob only points into the string, so the string must outlive it. The const_cast is there
// because the structure has no const form; it is used for input only.
DATA_BLOB as_blob(const std::string& s) {
    return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}
}  // namespace

std::optional<std::string> system_unprotect(const std::string& blob, const std::string& entropy) {
    DATA_BLOB in = as_blob(blob), ent = as_blob(entropy), out{};
    // Empty entropy is passed as null, meaning none was used; a blob sealed with entropy opens
    // only with the same one. The UI flag makes the call fail rather than show a prompt.
    if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
        return std::nullopt;
    std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
    // The system allocates the output, so it is copied into the string and then released with
    // LocalFree.
    LocalFree(out.pbData);
    return plain;
}

std::optional<std::string> system_protect(const std::string& plain, const std::string& entropy) {
    DATA_BLOB in = as_blob(plain), ent = as_blob(entropy), out{};
    if (!CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
        return std::nullopt;
    std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return blob;
}

std::optional<std::string> base64_decode(const std::string& text) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr))
        return std::nullopt;
    std::string out(size, '\0');
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(out.data()), &size, nullptr, nullptr))
        return std::nullopt;
    out.resize(size);
    return out;
}

std::string base64_encode(const std::string& bytes) {
    // Without NOCRLF the system would break the text into lines, which would not suit a single
    // stored value.
    DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;
    CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), flags, nullptr,
                         &size);
    std::string out(size, '\0');
    CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), flags,
                         out.data(), &size);
    // The measuring call counts the terminator and the second does not: 3 bytes first report 5
    // characters and then 4, so the resize drops the extra one.
    out.resize(size);
    return out;
}

bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function and the one in Windows does not.
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace nimbrel::testing
