// Fuzz target of the updates API's answer and the release record it offers: whatever the check returns, the
// updater must neither crash nor recurse without bound, keep the stored file name safe, and download only what
// its checks allow.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/config.h"
#include "unit/core/temp_home.h"
#include "update/update_manager.h"

using namespace nimbrel;
using Json = update::Json;

namespace {

// The check returns the fuzzed bytes; the download delivers a small program.
struct FuzzFetcher : update::Fetcher {
    std::string answer;
    update::FetchResult get(const std::string&, const Headers&, double) override { return {true, 200, answer, ""}; }
    update::FetchResult stream(const std::string& url, const Headers&, const StreamLimits&, const OnStart& on_start,
                               const OnBlock& on_block) override {
        std::string scheme = url.substr(0, 8);
        for (auto& c : scheme)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "https://") std::abort();  // the updater asks for https only
        static const std::string program = "MZ" + std::string(62, 'p');
        if (!on_start(200, static_cast<int64_t>(program.size()))) return {true, 200, "", ""};
        on_block(program.data(), program.size());
        return {true, 200, "", ""};
    }
};

// Nothing is ever installed here.
struct NoInstall : update::InstallHost {
    std::filesystem::path running_executable() override { return {}; }
    std::filesystem::path installed_executable() override { return {}; }
    bool trusted_publisher(const std::filesystem::path&, const std::filesystem::path&, std::string*) override {
        return false;
    }
    bool start_detached(const std::filesystem::path&, const std::vector<std::string>&) override { std::abort(); }
    bool start_script(const std::filesystem::path&) override { std::abort(); }
    std::filesystem::path temp_dir() override { return {}; }
    long process_id() override { return 1; }
};

core::Config& config() {
    static testing::TempHome home;
    static core::Config cfg("NimbrelFuzz");
    return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto fetcher = std::make_unique<FuzzFetcher>();
    fetcher->answer.assign(reinterpret_cast<const char*>(data), size);
    update::UpdateManager updater(config(), "agent", "2.2.0", {}, std::move(fetcher), std::make_unique<NoInstall>());
    auto answer = updater.check(/*force=*/true);
    if (!answer) return 0;
    if (!answer->is_object()) std::abort();
    auto latest = answer->find("latest");
    if (latest == answer->end()) return 0;

    const std::string name = update::UpdateManager::file_name_for(*latest, "agent");
    if (name.empty() || name.size() > 124 || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name == "." || name == "..")
        std::abort();
    std::string why;
    auto file = updater.download(*latest, {}, {}, &why);
    if (file) {
        if (file->parent_path() != updater.download_dir()) std::abort();
        std::error_code ec;
        std::filesystem::remove(*file, ec);
    } else if (why.empty()) {
        std::abort();  // a refused download always says why
    }
    return 0;
}
