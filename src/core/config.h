// The program's one persistent settings object, saved atomically at every change.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/constants.h"

namespace nimbrel::platform {
class SecretProtector;
}

namespace nimbrel::core {

using Json = nlohmann::ordered_json;

// The keys whose values are sealed at rest and only ever plain in memory.
inline constexpr std::string_view CREDENTIAL_KEYS[] = {"jwt", "refresh_token", "api_key", "agent_token"};
bool is_credential_key(std::string_view key);

// Truth of a stored value the way the settings are meant: null, false, 0, "" and empty containers are false.
bool truthy(const Json& value);

class Config {
  public:
    // Every key with a default, in the order the file lists them.
    static const Json& DEFAULTS();

    explicit Config(std::string_view folder = CONFIG_FOLDER, std::string_view file_name = CONFIG_FILE);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // The stored value (a copy); a key absent from the map yields `fallback`.
    Json get(const std::string& key, const Json& fallback = nullptr) const;
    // Conveniences over `get` for the common scalar shapes; a value of another type yields `fallback`.
    std::string get_string(const std::string& key, const std::string& fallback = "") const;
    bool get_bool(const std::string& key) const;
    long long get_int(const std::string& key, long long fallback = 0) const;

    // Both return whether the file now holds the change (always true when not asked to save).
    bool set(const std::string& key, Json value, bool save = true);
    bool update(const Json& pairs, bool save = true);
    Json all() const;
    // Writes the whole map. A failure raises nothing and loses nothing in memory (the next successful save
    // catches up), but it is reported: false here, `saved()` false and the reason in `last_save_error()`.
    bool save();
    // The file holds every change made so far.
    bool saved() const;
    std::string last_save_error() const;

    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    void keep_unreadable_file() const;
    // The map as the file holds it, credentials sealed; nullopt when a changed credential cannot be sealed.
    std::optional<Json> sealed_copy();
    void forget_sealed(const std::string& key);

    std::filesystem::path dir_;
    std::filesystem::path path_;
    mutable std::recursive_mutex lock_;
    Json data_;
    std::unique_ptr<platform::SecretProtector> protector_;
    // The sealed text on disk of each credential not changed since it was read or sealed. Reusing it means a
    // protection that fails later (or a key file that cannot be read now) never costs a stored credential.
    std::map<std::string, std::string> sealed_;
    bool unsaved_ = false;
    std::string save_error_;
};

// A new random version-4 UUID in its canonical 36-character form.
std::string new_uuid4();

}  // namespace nimbrel::core
