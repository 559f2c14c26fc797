#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::devservice {

// One injected misbehaviour for the requests of one endpoint. Every field is optional and they combine; see
// tools/devservice/README.md for the JSON form.
struct Fault {
    enum class Body { natural, non_json, empty, json_array };

    int64_t id = 0;
    std::string path;                   // a trailing "*" matches every path with that prefix
    std::optional<std::string> action;  // the `action` query parameter, when the endpoint names one
    std::optional<std::string> method;
    std::optional<int> port;
    int status = 0;  // answer this status instead
    Body body = Body::natural;
    std::optional<nlohmann::json> body_json;  // answer exactly this JSON
    int delay_ms = 0;                         // before answering
    int redirect_port = 0;                    // 302 to the same target on this port of 127.0.0.1
    int64_t max_body = -1;                    // 413 for request bodies above this size
    int64_t reset_after = -1;                 // abort the connection (RST) after this many body bytes
    int drip_bytes = 0;                       // send the body this many bytes at a time ...
    int drip_interval_ms = 0;                 // ... this far apart
    int times = -1;                           // requests left to affect; -1: until cleared
    bool handle = true;                       // false: the endpoint does not run, nothing is stored (API port)

    static std::optional<Fault> from_json(const nlohmann::json& j, std::string& error);
    nlohmann::json to_json() const;
    bool matches(const std::string& path, const std::string& action, const std::string& method, int port) const;
};

class FaultTable {
  public:
    int64_t add(Fault fault);
    void clear();
    bool remove(int64_t id);
    // The oldest matching fault; counts one use of it.
    std::optional<Fault> take(const std::string& path, const std::string& action, const std::string& method, int port);
    nlohmann::json to_json() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    int64_t next_id_ = 1;
};

}  // namespace nimbrel::devservice
