// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <dwmapi.h>
#include <shellapi.h>
// clang-format on

#include <mutex>

#include "platform/platform.h"
#include "platform/win32/wide_text.h"

namespace nimbrel::platform {

namespace fs = std::filesystem;

namespace {
// An export looked up at run time, so the program still starts on systems that lack it.
template <class Fn>
Fn find_export(HMODULE module, const char* name) {
    // A null module or an unknown name gives nullptr, so a caller tests the result before calling
    // through it. The step through void* keeps compilers quiet about casting between unrelated
    // function types.
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}
}  // namespace

// The content goes into a sibling named target plus ".tmp", is flushed and closed, and is then
// renamed over the target, so the old file stays whole until the new one is complete. The
// temporary name is fixed: a second writer of the same target fails at the open while the first
// still holds the handle.
bool write_file_atomic(const fs::path& target, std::string_view content, std::string* error) {
    std::wstring tmp = target.wstring() + L".tmp";
    auto fail = [&](const char* what, HANDLE h) {
        // Read the code first: CloseHandle and DeleteFileW may overwrite the thread's last error.
        DWORD code = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        DeleteFileW(tmp.c_str());
        if (error) *error = std::string(what) + ": " + win32::error_text(code);
        return false;
    };
    // No sharing while it is written: nobody reads a half-written file under the temporary name either.
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // This exit bypasses fail(), which would delete the temporary file; here this call created
    // none, and the name may be in use by another writer.
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (error) *error = "open: " + win32::error_text(code);
        return false;
    }
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        // WriteFile counts in a DWORD, so large content goes out in pieces of at most 1 GiB: 2.5
        // GiB takes 1, 1 and 0.5. Empty content skips the loop and leaves an empty file.
        DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
        DWORD written = 0;
        // Success with zero bytes written counts as a failure too, or the loop would never
        // advance.
        if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return fail("write", h);
        p += written;
        left -= written;
    }
    if (!FlushFileBuffers(h)) return fail("flush", h);
    // The handle shares nothing, not even deletion, so the rename below would fail while it is
    // open.
    CloseHandle(h);
    // Write-through returns only once the rename is on the device.
    if (!MoveFileExW(tmp.c_str(), target.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail("rename", INVALID_HANDLE_VALUE);
    return true;
}

// No value means the query failed; an empty list means Windows answered that there are no
// addresses to report.
std::optional<std::vector<NetInterface>> list_network_interfaces() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // On overflow the call stores the size it needs in size, and the next round resizes to that.
    // The need can grow between two calls when an adapter appears, hence several tries, with a
    // limit.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.resize(size);
        rc =
            GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
    if (rc != ERROR_SUCCESS) return std::nullopt;
    std::vector<NetInterface> out;
    // The list nodes and the names they point to live inside buf, so buf must stay unchanged until
    // the walk is over.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        NetInterface entry;
        // The friendly name is what the user sees ("Wi-Fi", "Беспроводная сеть"), and what the type guess reads.
        entry.name = win32::narrow(a->FriendlyName ? a->FriendlyName : L"");
        entry.up = a->OperStatus == IfOperStatusUp;
        entry.wireless = a->IfType == IF_TYPE_IEEE80211;
        out.push_back(std::move(entry));
    }
    return out;
}

std::string platform_name() {
    return "Windows";
}

std::optional<OsInfo> os_info() {
    // GetVersionEx answers what the manifest allows; ntdll tells the truth.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    // ntdll is mapped into every process, so a plain handle lookup is enough and there is no
    // reference to release.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto get_version = find_export<RtlGetVersionFn>(ntdll, "RtlGetVersion");
    OSVERSIONINFOW v{};
    // The call reads this size to learn which version of the structure it is filling, so it must
    // be set beforehand.
    v.dwOSVersionInfoSize = sizeof v;
    if (!get_version || get_version(&v) != 0) return std::nullopt;
    std::string release;
    // Build 19045 of version 10.0 gives "10" and build 22631 gives "11". A version with no case
    // here keeps its numbers, so 6.0 becomes "6.0".
    if (v.dwMajorVersion == 10)
        release = v.dwBuildNumber >= 22000 ? "11" : "10";  // Windows 11 still reports 10.0
    else if (v.dwMajorVersion == 6 && v.dwMinorVersion == 1)
        release = "7";
    else if (v.dwMajorVersion == 6 && v.dwMinorVersion == 2)
        release = "8";
    else if (v.dwMajorVersion == 6 && v.dwMinorVersion == 3)
        release = "8.1";
    else
        release = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion);
    SYSTEM_INFO si{};
    // In a 32-bit process on 64-bit Windows, GetSystemInfo would describe the emulated x86
    // processor; the native call looks past that.
    GetNativeSystemInfo(&si);
    std::string machine;
    switch (si.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            machine = "AMD64";
            break;
        case PROCESSOR_ARCHITECTURE_ARM64:
            machine = "ARM64";
            break;
        case PROCESSOR_ARCHITECTURE_INTEL:
            machine = "x86";
            break;
        case PROCESSOR_ARCHITECTURE_ARM:
            machine = "ARM";
            break;
        default:
            machine = "";
    }
    return OsInfo{"Windows", release, machine};
}

std::string host_name() {
    wchar_t buf[256] = {};
    // n goes in as the capacity in characters and comes back as the length without the terminator,
    // which is why the view below can use it directly.
    DWORD n = static_cast<DWORD>(std::size(buf));
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
    return win32::narrow(std::wstring_view(buf, n));
}

// Connecting a UDP socket sends nothing; it makes Windows pick a route and bind the matching local
// address, which getsockname then reads. The result is empty when there is no route or a call
// fails.
std::string local_ipv4() {
    static std::once_flag wsa_once;
    static bool wsa_ok = false;
    // Winsock is started once per process, even when several threads arrive together, and the
    // outcome is remembered for later calls.
    std::call_once(wsa_once, [] {
        WSADATA data;
        wsa_ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    if (!wsa_ok) return {};
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return {};
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
    std::string result;
    if (connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
        sockaddr_in self{};
        int len = sizeof self;
        char text[INET_ADDRSTRLEN] = {};
        if (getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
            inet_ntop(AF_INET, &self.sin_addr, text, sizeof text))
            result = text;
    }
    closesocket(s);
    return result;
}

fs::path executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    // A cut-off path returns the full buffer size, so only n below the size proves the path is
    // complete. The sizes tried are 260, 520, 1040 and so on up to 8320 characters.
    for (int attempt = 0; attempt < 6; ++attempt) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return fs::path(buf.substr(0, n));
        buf.resize(buf.size() * 2);  // truncated: long path
    }
    return {};
}

void enable_dpi_awareness() {
    // shcore.dll exists from Windows 8.1 on.
    using SetAwarenessFn = HRESULT(WINAPI*)(int);
    // The search is limited to System32, so a shcore.dll lying beside the program is not picked
    // up.
    auto set_awareness = find_export<SetAwarenessFn>(
        LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), "SetProcessDpiAwareness");
    constexpr int kSystemDpiAware = 1;
    // The older call covers both a missing export and a refusal by the newer one. Awareness has to
    // be settled before the first window is created.
    if (!set_awareness || FAILED(set_awareness(kSystemDpiAware))) SetProcessDPIAware();
}

void set_app_user_model_id(std::string_view id) {
    using SetIdFn = HRESULT(WINAPI*)(PCWSTR);
    // Where the export is missing, the id is silently left unset.
    auto set_id = find_export<SetIdFn>(GetModuleHandleW(L"shell32.dll"), "SetCurrentProcessExplicitAppUserModelID");
    if (set_id) set_id(win32::widen(id).c_str());
}

void set_dark_title_bar(void* native_window, bool dark) {
    HWND w = static_cast<HWND>(native_window);
    if (!w) return;
    // The frame belongs to the top-level window, whichever child handle the toolkit gave us.
    HWND top = GetAncestor(w, GA_ROOT);
    if (top) w = top;
    // The attribute is read as a four-byte BOOL, so the address of a C++ bool would not do.
    BOOL value = dark ? TRUE : FALSE;
    // 20 is the documented attribute from Windows 10 20H1; 19 is what earlier builds used.
    DwmSetWindowAttribute(w, 20, &value, sizeof value);
    // Both numbers are tried and the results ignored, since a build rejects the one it does not
    // know.
    DwmSetWindowAttribute(w, 19, &value, sizeof value);
}

bool open_url(const std::string& url) {
    // Only web addresses: ShellExecute would also run local programs and documents.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
    auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", win32::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // The returned handle is really a status number, and values up to 32 are errors.
    return rc > 32;
}

long process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

}  // namespace nimbrel::platform
