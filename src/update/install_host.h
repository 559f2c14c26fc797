// What installing an update needs from the system, behind one seam so the decisions are testable anywhere.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel::update {

class InstallHost {
  public:
    virtual ~InstallHost() = default;
    // The running program when it may replace itself; empty for a development run or where the system
    // offers no executable swap. Finding it checks the program's own signature, which may wait for the network.
    virtual std::filesystem::path installed_executable() = 0;
    // The running program's file where the system updates by swapping it, found without any signature check;
    // empty where the system offers no executable swap.
    virtual std::filesystem::path running_executable() = 0;
    // Trust beyond the download server's own digest: the file must carry a valid signature by the same
    // publisher as the running program.
    virtual bool trusted_publisher(const std::filesystem::path& file, const std::filesystem::path& running,
                                   std::string* why) = 0;
    virtual bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
    // Runs a deferred install script hidden, detached, in a new process group.
    virtual bool start_script(const std::filesystem::path& script) = 0;
    virtual std::filesystem::path temp_dir() = 0;
    virtual long process_id() = 0;
};

std::unique_ptr<InstallHost> make_platform_install_host();

}  // namespace nimbrel::update
