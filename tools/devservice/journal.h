#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::devservice {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct JournalEntry {
    int64_t id = 0;
    double time = 0;     // Unix seconds with fractions
    std::string server;  // "api" or "measure"
    int port = 0;
    std::string method;
    std::string path;
    std::string query;       // raw, without "?"
    HeaderList headers;      // as received (the API port lists them sorted by name)
    std::string body;        // at most kMaxBody bytes; measurement uploads are not kept
    uint64_t body_size = 0;  // bytes of body received
    int status = 0;          // 0 until answered
};

// Every request both servers receive, raw, for tests to inspect. Kept in memory only and never printed: it holds
// the exact headers and bodies, secrets included.
class Journal {
  public:
    static constexpr size_t kMaxBody = 1 << 20;
    static constexpr size_t kCapacity = 20000;

    int64_t add(JournalEntry entry);
    void finish(int64_t id, int status, uint64_t body_size);
    // Entries with id > since whose path starts with `path_prefix`.
    nlohmann::json to_json(int64_t since, const std::string& path_prefix) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::deque<JournalEntry> entries_;
    int64_t next_id_ = 1;
};

}  // namespace nimbrel::devservice
