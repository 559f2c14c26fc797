// The account overview behind the monitor page: fetched on a worker on every visit and every "Обновить" (the
// agent overview, or the profile and history in client mode), then shown on the page by the dispatcher.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include <QString>

#include "core/events.h"

namespace nimbrel::core {
class Config;
class EventQueue;
}  // namespace nimbrel::core
namespace nimbrel::api {
class ApiClient;
struct Reply;
}  // namespace nimbrel::api
namespace nimbrel::ui {
class ThemeManager;
}
namespace nimbrel::screens {
class MonitorPage;
}

namespace nimbrel::app {

class BackgroundThreads;
using Json = nlohmann::ordered_json;

struct OverviewDeps {
    core::Config& cfg;
    api::ApiClient& api;
    core::EventQueue& msgs;
    BackgroundThreads& threads;
    ui::ThemeManager& tm;
    bool is_agent;
    std::function<screens::MonitorPage*()> page;
    std::function<QString()> display_name;
};

class Overview {
  public:
    static constexpr int HISTORY_LIMIT = 12;
    static constexpr size_t ERROR_CHARS = 120;

    explicit Overview(OverviewDeps deps);

    // Starts `refresh_overview` on a new worker thread.
    void start_refresh();
    // Worker thread: fetches and posts `overview` or `overview_error`.
    void refresh_overview();
    // The event `refresh_overview` posts; blocks on the network.
    core::Event fetch_overview();
    core::Event _refresh_client_overview();

    // User-interface thread: the dispatcher's reactions.
    void apply_overview(const Json& record);
    void on_overview_error(const std::string& message);

    // The client's own record from the profile answer and the history answer.
    static Json client_record(const api::Reply& profile, const api::Reply& history);

  private:
    OverviewDeps d_;
};

}  // namespace nimbrel::app
