#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel::devservice {

class Database;

struct Release {
    int64_t id = 0;
    std::string channel;
    std::string platform;
    std::string version;
    std::string title;
    std::string notes;
    std::string file_name;
    int64_t file_size = 0;
    std::string sha256;
    bool mandatory = false;
    std::filesystem::path stored_path;
    std::string url_path;  // below the API origin, e.g. /downloads/agent/2.3.0/NimbrelAgent.exe
    std::string published_at;

    // The release record of the updates answer; `origin` is "https://host:port".
    nlohmann::json to_json(const std::string& origin) const;
};

struct PublishRequest {
    std::filesystem::path file;
    std::string version;
    std::string channel = "agent";
    std::string platform = "windows";
    std::string title;
    std::string notes;
    bool mandatory = false;
    // Overrides of what the updates answer advertises (tests of the client's checks); empty / negative: the real
    // file name, size and digest.
    std::string advertised_file_name;
    int64_t advertised_size = -1;
    std::string advertised_sha256;
};

// Published releases and their files, kept in DIR/downloads/CHANNEL/VERSION/.
class ReleaseStore {
  public:
    ReleaseStore(Database& db, std::filesystem::path data_dir) : db_(db), data_dir_(std::move(data_dir)) {}

    // Copies the file into the data folder and records its size and SHA-256. Nothing, with `error`, on failure.
    std::optional<Release> publish(const PublishRequest& request, std::string& error);
    // The highest version of the channel and platform.
    std::optional<Release> latest(const std::string& channel, const std::string& platform);
    std::optional<Release> by_url_path(const std::string& url_path);
    nlohmann::json list(const std::string& origin);

  private:
    Database& db_;
    std::filesystem::path data_dir_;
};

// Compares dotted versions part by part, numerically where both parts are numbers: <0, 0 or >0.
int compare_versions(const std::string& a, const std::string& b);

}  // namespace nimbrel::devservice
