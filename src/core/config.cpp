/*
 * Keeps the settings as one JSON map: the defaults, overlaid with what the file holds, credentials
 * opened on load and sealed again for each save. Setters change the map and mark it unsaved;
 * save() seals a copy, writes it and clears the mark only once the write has succeeded. Beside the
 * plain values, sealed_ holds the sealed text of unchanged credentials, and a setter drops the
 * entry of the key it changes so that the next save seals the new value. One recursive lock covers
 * all of this after construction.
 */
#include "core/config.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "core/crash_log.h"
#include "core/files.h"
#include "core/format.h"
#include "platform/platform.h"

namespace nimbrel::core {

bool is_credential_key(std::string_view key) {
    for (auto k : CREDENTIAL_KEYS)
        if (k == key) return true;
    return false;
}

// A string counts by its length alone, so "0" and "false" are true. The default branch handles
// arrays and objects.
bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<long long>() != 0;
        case Json::value_t::number_unsigned:
            return v.get<unsigned long long>() != 0;
        case Json::value_t::number_float:
            return v.get<double>() != 0.0;
        case Json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        default:
            return !v.empty();
    }
}

// Built once at the first call, which the language makes thread-safe. The JSON type keeps
// insertion order, so keys found only in the file come after these.
const Json& Config::DEFAULTS() {
    static const Json defaults = Json{
        {"jwt", ""},
        {"refresh_token", ""},
        {"api_key", ""},
        {"agent_token", ""},
        {"agent_id", ""},
        {"user_name", ""},
        {"user_email", ""},
        {"autostart", false},
        {"minimize_to_tray", true},
        {"bg_monitor", true},
        {"theme", "Системная"},
        {"server_mode", "auto"},
        {"server_id", ""},
        {"test_seconds", 10},
        {"threads", 32},
        {"dismissed_update", ""},
        {"last_update_check", 0},
        {"device_id", ""},
        {"registered_version", ""},
        {"ip_family", "auto"},
    };
    return defaults;
}

std::string new_uuid4() {
    unsigned char b[16];
    // RAND_bytes returns 1 on success; on any other answer all 16 bytes are drawn again from
    // std::random_device.
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& x : b)
            x = static_cast<unsigned char>(rd());
    }
    // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B. The top two bits of
    // byte 8 become the variant, binary 10: 0xFF turns into 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the closing zero.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// The order matters: the protector needs dir_, and the defaults must be in place before the stored
// values overwrite them. Keys without a default are kept as well, so a save does not drop them.
Config::Config(std::string_view folder, std::string_view file_name) {
    dir_ = app_data_dir(folder);
    path_ = dir_ / std::string(file_name);
    protector_ = std::make_unique<platform::SecretProtector>(dir_);
    data_ = DEFAULTS();
    const JsonFile file = load_json(path_);
    // Must come before the device id is set below, as that saves and would replace the file.
    if (file.state == JsonFile::State::UNREADABLE) keep_unreadable_file();
    const Json& stored = file.object;
    for (auto& [key, value] : stored.items()) {
        if (is_credential_key(key) && value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            // A sealed value that does not open (key file lost or unreadable) counts as absent: sign in again.
            // It stays on disk until the key is set, in case the key comes back.
            data_[key] = protector_->unprotect(text).value_or("");
            // Only text in sealed form is remembered, because sealed_copy() writes a remembered
            // entry to the file as it stands.
            if (platform::SecretProtector::is_protected(text)) sealed_[key] = text;
        } else {
            data_[key] = value;
        }
    }
    // Runs after the stored values are in, so an existing id survives; a missing or empty one is
    // replaced and saved at once.
    if (!truthy(data_["device_id"])) set("device_id", new_uuid4());
}

// Defined here, where SecretProtector is a complete type; the header only declares it, and
// unique_ptr cannot delete an incomplete type.
Config::~Config() = default;

void Config::keep_unreadable_file() const {
    // The defaults, a new device id and the rewrite follow; a copy first, so the binding it held can still be
    // recovered by hand.
    std::string error;
    const std::filesystem::path aside = set_aside(path_, now_ts(), /*move=*/false, &error);
    const std::string name = path_.filename().string();
    CrashLog(dir_ / std::string(CRASH_LOG))
        .log_error("config", aside.empty() ? "cannot read " + name + " and cannot copy it aside: " + error
                                           : "cannot read " + name + "; copied aside to " + aside.filename().string() +
                                                 ", starting from the defaults");
}

Json Config::get(const std::string& key, const Json& fallback) const {
    std::lock_guard lock(lock_);
    auto it = data_.find(key);
    return it == data_.end() ? fallback : *it;
}

std::string Config::get_string(const std::string& key, const std::string& fallback) const {
    std::lock_guard lock(lock_);
    auto it = data_.find(key);
    return (it != data_.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

bool Config::get_bool(const std::string& key) const {
    std::lock_guard lock(lock_);
    auto it = data_.find(key);
    return it != data_.end() && truthy(*it);
}

long long Config::get_int(const std::string& key, long long fallback) const {
    std::lock_guard lock(lock_);
    auto it = data_.find(key);
    if (it == data_.end() || !it->is_number() || it->is_boolean()) return fallback;
    // A number that no integer setting can hold (1e308, 2^64 - 1) is no value of it: converting it would be
    // undefined, or wrap to a negative.
    if (it->is_number_unsigned()) {
        const auto v = it->get<unsigned long long>();
        // 2^63 is the first unsigned value that gives the fallback.
        return v <= static_cast<unsigned long long>(LLONG_MAX) ? static_cast<long long>(v) : fallback;
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // The upper bound is exclusive because LLONG_MAX has no exact double and would round up to
        // 2^63. NaN fails both comparisons and gives the fallback; 12.9 is cut to 12.
        return v >= -0x1p63 && v < 0x1p63 ? static_cast<long long>(v) : fallback;
    }
    return it->get<long long>();
}

// The caller holds the lock.
void Config::forget_sealed(const std::string& key) {
    if (is_credential_key(key)) sealed_.erase(key);
}

bool Config::set(const std::string& key, Json value, bool save_now) {
    {
        std::lock_guard lock(lock_);
        data_[key] = std::move(value);
        forget_sealed(key);
        unsaved_ = true;
    }
    return save_now ? save() : true;
}

// Merges the top level only: a nested object replaces the old one whole. Pairs that are not an
// object change no value, yet the map is still marked unsaved.
bool Config::update(const Json& pairs, bool save_now) {
    {
        std::lock_guard lock(lock_);
        if (pairs.is_object()) {
            for (auto& [key, value] : pairs.items()) {
                data_[key] = value;
                forget_sealed(key);
            }
        }
        unsaved_ = true;
    }
    return save_now ? save() : true;
}

Json Config::all() const {
    std::lock_guard lock(lock_);
    return data_;
}

// Works on a copy, so the values in memory stay plain. The caller holds the lock.
std::optional<Json> Config::sealed_copy() {
    Json out = data_;
    for (auto k : CREDENTIAL_KEYS) {
        const std::string key(k);
        auto it = out.find(key);
        if (it == out.end() || !it->is_string()) continue;
        // Must precede the test for empty: a credential that could not be opened is "" in memory,
        // and only this branch keeps its sealed text in the file.
        if (auto kept = sealed_.find(key); kept != sealed_.end()) {
            *it = kept->second;
            continue;
        }
        // An empty value with no remembered text was cleared on purpose or never set, and is
        // written as "".
        if (it->get_ref<const std::string&>().empty()) continue;
        std::string sealed = protector_->protect(it->get<std::string>());
        // Never written in clear, and never written empty over what the file holds: the save fails instead.
        if (sealed.empty()) return std::nullopt;
        sealed_[key] = sealed;
        *it = std::move(sealed);
    }
    return out;
}

// The lock is held through the write, so no setter can slip a change in between the copy and the
// clearing of unsaved_.
bool Config::save() {
    std::lock_guard lock(lock_);
    try {
        std::optional<Json> sealed = sealed_copy();
        if (!sealed) throw std::runtime_error("a credential could not be sealed");
        atomic_write_json(path_, *sealed);
        unsaved_ = false;
        save_error_.clear();
        return true;
    } catch (const std::exception& e) {
        save_error_ = e.what();
    } catch (...) {
        save_error_ = "unknown failure";
    }
    // The map keeps the new values; the next successful save writes them.
    return false;
}

bool Config::saved() const {
    std::lock_guard lock(lock_);
    return !unsaved_;
}

std::string Config::last_save_error() const {
    std::lock_guard lock(lock_);
    return save_error_;
}

}  // namespace nimbrel::core
