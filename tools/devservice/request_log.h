#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel::devservice {

// The query with the value of every parameter that may carry a secret (names containing key, token, pass, secret
// or signature, in any letter case) replaced by "***".
std::string mask_query(const std::string& query);

// The service's stdout: the ready line first, then one line per request. Lines hold the method, the path, the
// masked query, the status, the size and the time; never headers or bodies.
class RequestLog {
  public:
    explicit RequestLog(std::FILE* out) : out_(out) {}

    void ready(const nlohmann::ordered_json& line);
    void request(const char* server, int port, const std::string& method, const std::string& path,
                 const std::string& query, int status, uint64_t bytes, double ms);
    void note(const std::string& text);

  private:
    void write_line(const std::string& line);

    std::mutex mutex_;
    std::FILE* out_;
};

}  // namespace nimbrel::devservice
