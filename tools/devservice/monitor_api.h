#pragma once

#include <optional>

#include "api_message.h"
#include "monitor_store.h"
#include "service_context.h"

namespace nimbrel::devservice {

// The monitoring API /cli_monitor_api.php?action=...: binding by API key, then heartbeats, command polling,
// results and command states authenticated by the agent token.
class MonitorApi {
  public:
    static constexpr const char* kPath = "/cli_monitor_api.php";

    explicit MonitorApi(ServiceContext& ctx) : ctx_(ctx) {}

    ApiReply handle(const ApiRequest& req);

  private:
    std::optional<Agent> authenticate(const ApiRequest& req, ApiReply& error);

    ApiReply register_agent(const ApiRequest& req);
    ApiReply heartbeat(const ApiRequest& req);
    ApiReply poll_commands(const ApiRequest& req);
    ApiReply report_result(const ApiRequest& req);
    ApiReply command_status(const ApiRequest& req);

    ServiceContext& ctx_;
};

// A command id as the client sends it back: an integer or a text of digits. Nothing for anything else.
std::optional<int64_t> command_id_from_json(const nlohmann::json& value);

}  // namespace nimbrel::devservice
