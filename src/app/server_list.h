// The window's measurement servers: loading the list, the background latency scan that picks the automatic
// server, the manual choice, the server caption of the test page and the server menu.
#pragma once

#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server_menu.h"

class QWidget;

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
class Shell;
class TestPage;
}  // namespace nimbrel::screens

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
    // The server menu is a panel of the window, registered with the shell's popups.
    QWidget* window = nullptr;
    std::function<screens::Shell*()> shell;
    std::function<void(const QString& title, const QString& message, const std::string& kind)> toast;
};

class ServerList {
  public:
    static constexpr size_t SCAN_THREADS = 6;
    static constexpr size_t MENU_ROWS = 120;

    explicit ServerList(ServerListDeps deps);
    ~ServerList();

    void load_servers_async();
    void apply_servers(const Json& list);
    void on_servers_error();
    void on_server_pings(const std::optional<Json>& record);
    void _scan_server_pings();
    void _pick_best_from_known();
    void _update_server_caption();
    // Empty: back to the automatic choice.
    void _pick_server(const std::optional<Json>& record);
    // The caption for the current choice, whenever the test page has just been built.
    void refresh_page();

    void open_server_menu();
    void close_server_menu();
    screens::ServerMenu* _server_panel() const { return panel_.data(); }
    // The menu's rows for a search text (the automatic row, then at most MENU_ROWS matching servers).
    std::vector<screens::ServerMenuRow> menu_rows(const QString& search_text) const;

    // Copies carrying the latencies measured so far.
    std::vector<Json> servers() const;
    size_t size() const;
    bool empty() const { return size() == 0; }
    std::optional<Json> selected_server_attr;
    std::optional<Json> auto_server;
    std::atomic<bool> _ping_scanning{false};
    // The latency probe of one record; the engine's quick ping unless a test replaces it while no scan runs.
    std::function<std::optional<double>(const Json& record)> quick_ping;

    // " — %d мс" with the latency rounded half to even; empty when unknown.
    static std::string latency_tail(const Json& record);
    static std::string auto_label(const Json& record);
    // Half to even, as the captions show latencies.
    static long round_ms(double ms);

  private:
    // One list as loaded. Records never change once published; their latencies live beside them as whole
    // values, because the scan threads write them while the window reads them.
    struct ServerSet {
        std::vector<Json> records;
        std::vector<QString> search;  // "name sponsor server", lower-cased
        std::unique_ptr<std::atomic<double>[]> ping;
        Json record(size_t i) const;
    };
    std::shared_ptr<const ServerSet> current() const;
    static screens::ServerMenuRow server_row(const ServerSet& set, size_t i, const std::optional<Json>& chosen);
    screens::ServerMenuRow auto_row() const;
    std::vector<screens::ServerMenuRow> rows_of(const std::shared_ptr<const ServerSet>& set,
                                                const QString& search_text) const;

    ServerListDeps d_;
    mutable std::mutex mu_;
    std::shared_ptr<const ServerSet> set_;
    QPointer<screens::ServerMenu> panel_;
};

}  // namespace nimbrel::app
