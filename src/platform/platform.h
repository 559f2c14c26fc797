// The one interface to what differs between operating systems. Nothing outside src/platform
// includes system headers of a particular OS or tests for one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::platform {

// Credentials at rest. Windows binds them to the user account (DPAPI); elsewhere they are sealed with
// AES-256-GCM under a random per-user key kept in a 0600 file in the data folder. Sealed values carry a
// marker prefix, so plain values written by older versions or by hand are still read.
class SecretProtector {
  public:
    explicit SecretProtector(std::filesystem::path key_dir);
    ~SecretProtector();
    SecretProtector(const SecretProtector&) = delete;
    SecretProtector& operator=(const SecretProtector&) = delete;

    // Empty input stays empty; otherwise a marked, sealed text. Empty result on failure.
    std::string protect(std::string_view plain) const;
    // A marked value is opened (nullopt when it cannot be); an unmarked value is returned as it is.
    std::optional<std::string> unprotect(std::string_view stored) const;
    static bool is_protected(std::string_view stored);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes `content` to `target` so that a crash leaves either the old or the new file: a sibling
// temporary file (target + ".tmp", created with owner-only access), flushed to the device, then renamed
// over the target, then the folder flushed. Returns false with a reason on failure.
bool write_file_atomic(const std::filesystem::path& target, std::string_view content, std::string* error = nullptr);

// An exclusive lock on a file beside data that several processes change (the file is created when missing). The
// system lets it go when its holder ends, however it ends, so a crash never leaves it held.
class FileLock {
  public:
    // nullptr when another process held it for all of `wait`, or the file cannot be opened; `error` says which.
    static std::unique_ptr<FileLock> acquire(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                             std::string* error = nullptr);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    struct Impl;

  private:
    explicit FileLock(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct NetInterface {
    std::string name;
    bool up = false;
    bool wireless = false;  // known to be wireless by the system, whatever its name
};
// nullopt when the system gives no list.
std::optional<std::vector<NetInterface>> list_network_interfaces();

struct OsInfo {
    std::string system;   // "Windows", "Linux"
    std::string release;  // "10", "6.1.0-18-amd64"
    std::string machine;  // "AMD64", "x86_64"
};
std::optional<OsInfo> os_info();
// The system's name as texts for users say it ("Windows", "Linux").
std::string platform_name();
std::string host_name();

// Local IPv4 address of the default route (a connected datagram socket sends nothing); empty on failure.
std::string local_ipv4();

// The running program file; empty when unknown.
std::filesystem::path executable_path();

// True when the desktop prefers light colours; false (dark) when that cannot be read. May block for a moment:
// call it off the user-interface thread where it is asked repeatedly.
bool system_prefers_light();

// Reports changes of the desktop's colour preference as the desktop announces them, on a thread of its own,
// until destroyed. Where the system announces nothing it never reports; asking again now and then stays the
// fallback.
class SystemThemeWatch {
  public:
    explicit SystemThemeWatch(std::function<void(bool prefers_light)> changed);
    ~SystemThemeWatch();
    SystemThemeWatch(const SystemThemeWatch&) = delete;
    SystemThemeWatch& operator=(const SystemThemeWatch&) = delete;

    // Whether announcements are being listened for now.
    bool listening() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Agent token backup outside the data folder (the registry on Windows; nothing elsewhere).
std::string read_backup_token();
bool write_backup_token(std::string_view token);
void clear_backup_token();

// Start with the user's session, hidden in the tray ("--minimized").
bool set_autostart(bool enabled, const std::filesystem::path& executable);
bool autostart_enabled();

// Cosmetic desktop integration; nothing to do where the system has no such facility.
void enable_dpi_awareness();
void set_app_user_model_id(std::string_view id);
// Dark or light native title bar of a top-level window, given its native handle (HWND on Windows).
void set_dark_title_bar(void* native_window, bool dark);

// One running instance per user. The first start holds the instance and listens; a second start asks it to
// bring its window forward and learns that it must exit.
class SingleInstance {
  public:
    // nullptr when another instance already runs (that instance has been asked to show itself).
    // `window_title` is how the running window is found where the system looks windows up by title.
    // With `wait_for_release`, an instance that is still running is given that long to end first.
    static std::unique_ptr<SingleInstance> acquire(std::string_view name, std::string_view window_title,
                                                   std::chrono::milliseconds wait_for_release = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Called on a background thread whenever a later start asks this instance to show itself.
    void on_activate(std::function<void()> callback);

    struct Impl;

  private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Starts a program detached from this one (own session, no console); false when it cannot start.
bool spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Gives memory the allocator holds in reserve back to the system, after a burst of large short-lived buffers
// (a measurement phase) would otherwise stay resident until the next one.
void release_free_memory();

// System figures for the heartbeat; nullopt when the system gives none.
// The processor load is sampled over `sample_ms`, blocking the caller for that long.
std::optional<double> cpu_usage_percent(int sample_ms);
std::optional<double> memory_usage_percent();
// Used share of the volume holding the root folder (of the current drive on Windows).
std::optional<double> disk_usage_percent();
std::optional<long long> uptime_seconds();

// Opens a web page in the default browser; false when nothing could be started.
bool open_url(const std::string& url);

long process_id();

// Self-update support. The running program when it may replace itself with a downloaded one: only a
// published build can (on Windows a signed executable); empty for development builds and where the system
// has no executable swap.
std::filesystem::path self_update_target();
// The file carries a valid signature (whole chain, revocation checked) by the publisher of `running`.
bool verify_same_publisher(const std::filesystem::path& file, const std::filesystem::path& running, std::string* why);
// Runs a PowerShell script hidden and detached in a new process group.
bool start_powershell_script(const std::filesystem::path& script);

}  // namespace nimbrel::platform
