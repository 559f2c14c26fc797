/*
 * Forwards the updater's questions and launches to the `platform` functions, adding only a
 * fallback for the temporary folder. The class keeps no state, so separate instances are
 * interchangeable.
 */
#include "platform/platform.h"
#include "platform/self_update.h"
#include "update/install_host.h"

namespace nimbrel::update {

namespace {
class PlatformInstallHost : public InstallHost {
  public:
    std::filesystem::path installed_executable() override { return platform::self_update_target(); }
    std::filesystem::path running_executable() override { return platform::self_update_file(); }
    bool trusted_publisher(const std::filesystem::path& file, const std::filesystem::path& running,
                           std::string* why) override {
        return platform::verify_same_publisher(file, running, why);
    }
    bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override {
        return platform::spawn_detached(program, args);
    }
    bool start_script(const std::filesystem::path& script) override {
        return platform::start_powershell_script(script);
    }
    std::filesystem::path temp_dir() override {
        // The `error_code` form keeps a missing temporary folder from throwing; the caller then
        // gets the current directory, and the deferred install script is written there.
        std::error_code ec;
        auto p = std::filesystem::temp_directory_path(ec);
        return ec ? std::filesystem::path(".") : p;
    }
    long process_id() override { return platform::process_id(); }
};
}  // namespace

// `UpdateManager` and `cleanup_old_executable` call this when they are given no host.
std::unique_ptr<InstallHost> make_platform_install_host() {
    return std::make_unique<PlatformInstallHost>();
}

}  // namespace nimbrel::update
