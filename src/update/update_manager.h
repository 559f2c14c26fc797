// Keeps the program current: asks the updates API, downloads and verifies a release, swaps the executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/constants.h"
#include "update/fetcher.h"
#include "update/install_host.h"

namespace nimbrel::core {
class Config;
}

namespace nimbrel::update {

using Json = nlohmann::ordered_json;
using Logger = std::function<void(const std::string&)>;
using Progress = std::function<void(uint64_t received, uint64_t total)>;

inline constexpr int64_t CHECK_CACHE_SECONDS = 21600;
inline constexpr size_t DOWNLOAD_BLOCK = 524288;
inline constexpr uint64_t UNDECLARED_SIZE_CAP = uint64_t{1} << 30;

class UpdateManager {
  public:
    UpdateManager(core::Config& config, std::string channel, std::string version = std::string(APP_VERSION),
                  Logger logger = {}, std::unique_ptr<Fetcher> fetcher = nullptr,
                  std::unique_ptr<InstallHost> host = nullptr);
    ~UpdateManager();

    std::optional<Json> check(bool force = false);
    // `should_stop` is polled while the file arrives; true abandons the download (its partial file removed).
    // On failure `why`, when given, receives the one-line reason that is also logged.
    std::optional<std::filesystem::path> download(const Json& release, const Progress& progress = {},
                                                  const std::function<bool()>& should_stop = {},
                                                  std::string* why = nullptr);
    bool install(const std::filesystem::path& file, const std::string& relaunch_arg = "", std::string* why = nullptr);
    void open_download_page();

    static std::string _ps_quote(const std::string& text);
    // The stored name of a release file: unsafe characters folded, at most 120 characters, a known extension.
    static std::string file_name_for(const Json& release, const std::string& channel);
    std::filesystem::path download_dir() const;

    // Seconds since the epoch; replaced in tests.
    std::function<int64_t()> clock;
    // Time-outs and the low-speed limit of a download; tests shorten them.
    Fetcher::StreamLimits download_limits;
    // The most a download whose size nobody declared (no file_size, no Content-Length) may write.
    uint64_t undeclared_size_cap = UNDECLARED_SIZE_CAP;

  private:
    void log(const std::string& line) const;
    // Logs the reason and hands it to the caller's `why`.
    void fail(const std::string& reason, std::string* why) const;
    bool direct_swap(const std::filesystem::path& target, const std::filesystem::path& file,
                     const std::string& relaunch_arg, std::string* why);
    bool deferred_install(const std::filesystem::path& target, const std::filesystem::path& file,
                          const std::string& relaunch_arg, std::string* why);

    core::Config& cfg_;
    std::string channel_;
    std::string version_;
    Logger logger_;
    std::unique_ptr<Fetcher> fetcher_;
    std::unique_ptr<InstallHost> host_;
};

// Removes the executable a previous swap left beside the running one; failures are ignored. Checks no signature.
void cleanup_old_executable(InstallHost* host = nullptr);

}  // namespace nimbrel::update
