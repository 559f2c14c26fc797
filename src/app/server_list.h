// The window's measurement servers: loading the list, the background latency scan that picks the automatic
// server, and the server caption of the test page. The server menu itself comes with its own screen.
#pragma once

#include <QPointer>
#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::core {
class Config;
class CrashLog;
class EventQueue;
}  // namespace nimbrel::core
namespace nimbrel::api {
class ApiClient;
}
namespace nimbrel::engine {
class SpeedTestEngine;
}
namespace nimbrel::agent {
struct TestGate;
}
namespace nimbrel::ui {
class ThemeManager;
}
namespace nimbrel::screens {
class TestPage;
}

namespace nimbrel::app {

class BackgroundThreads;
using Json = nlohmann::ordered_json;

struct ServerListDeps {
    core::Config& cfg;
    api::ApiClient& api;
    engine::SpeedTestEngine& engine;
    core::EventQueue& msgs;
    agent::TestGate& gate;
    BackgroundThreads& threads;
    ui::ThemeManager& tm;
    core::CrashLog* crash_log;
    std::function<screens::TestPage*()> page;
};

class ServerList {
  public:
    static constexpr size_t SCAN_THREADS = 6;

    explicit ServerList(ServerListDeps deps);

    void load_servers_async();
    void apply_servers(const Json& list);
    void on_servers_error();
    void on_server_pings(const std::optional<Json>& record);
    void _scan_server_pings();
    void _pick_best_from_known();
    void _update_server_caption();
    // The caption for the current choice, whenever the test page has just been built.
    void refresh_page();

    // Copies, because the scan writes latencies into the records while the window reads them.
    std::vector<Json> servers() const;
    bool empty() const;
    std::optional<Json> selected_server_attr;
    std::optional<Json> auto_server;
    std::atomic<bool> _ping_scanning{false};

    // " — %d мс" with the latency rounded half to even; empty when unknown.
    static std::string latency_tail(const Json& record);
    static std::string auto_label(const Json& record);

  private:
    ServerListDeps d_;
    mutable std::mutex mu_;
    std::vector<Json> servers_;
};

}  // namespace nimbrel::app
