// The last finished measurement, shown on the test page and extended by report threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>

namespace nimbrel::agent {

class LastResult {
  public:
    using Json = nlohmann::ordered_json;

    // Replaces the result; the returned generation identifies it for later additions.
    uint64_t replace(Json result) {
        std::lock_guard lock(mu_);
        value_ = std::move(result);
        return ++generation_;
    }
    Json get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    // Adds a field only while the result is still the one of `generation`: a report that finishes after a
    // newer measurement must not mark the newer result with its own history id.
    bool set_field(uint64_t generation, const std::string& key, Json value) {
        std::lock_guard lock(mu_);
        if (generation != generation_ || !value_.is_object()) return false;
        value_[key] = std::move(value);
        return true;
    }

  private:
    mutable std::mutex mu_;
    Json value_ = Json::object();
    uint64_t generation_ = 0;
};

}  // namespace nimbrel::agent
