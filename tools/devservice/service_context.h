#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::devservice {

class AccountStore;
class MonitorStore;
class ReleaseStore;
class Journal;
class FaultTable;
class RequestLog;

// Settings tests may change while the service runs.
struct ServiceSettings {
    std::atomic<bool> measure_chunked{false};  // download bodies with Transfer-Encoding: chunked
};

// What the request handlers share. Owned by DevService; every member outlives the servers.
struct ServiceContext {
    std::filesystem::path data_dir;
    AccountStore* accounts = nullptr;
    MonitorStore* monitor = nullptr;
    ReleaseStore* releases = nullptr;
    Journal* journal = nullptr;
    FaultTable* faults = nullptr;
    RequestLog* log = nullptr;
    ServiceSettings* settings = nullptr;
    int api_port = 0;
    std::vector<int> measure_ports;
    std::string admin_token;

    // One entry per measurement port, in the service's answer format (server_url, dl_url, ...).
    nlohmann::json server_list() const {
        nlohmann::json list = nlohmann::json::array();
        for (size_t i = 0; i < measure_ports.size(); ++i) {
            list.push_back({{"id", static_cast<int>(i + 1)},
                            {"name", "Nimbrel Dev " + std::to_string(i + 1)},
                            {"server_url", "https://127.0.0.1:" + std::to_string(measure_ports[i])},
                            {"dl_url", "garbage.php"},
                            {"ul_url", "empty.php"},
                            {"ping_url", "empty.php"},
                            {"sponsor_name", "Nimbrel dev service"},
                            {"sponsor_url", "https://127.0.0.1:" + std::to_string(api_port) + "/"}});
        }
        return list;
    }
};

}  // namespace nimbrel::devservice
