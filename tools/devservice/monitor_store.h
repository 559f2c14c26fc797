#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel::devservice {

class Database;

struct Agent {
    int64_t id = 0;
    int64_t user_id = 0;
    std::string hostname;
};

struct AgentRegistration {
    int64_t agent_id = 0;
    std::string agent_token;
    bool reused = false;  // the old token named one of the account's agents, whose identity was kept
};

enum class CommandUpdate { ok, not_found };

// Monitored agents, what they send (heartbeats, results) and the command queue of each agent.
class MonitorStore {
  public:
    static constexpr int64_t kOnlineSeconds = 180;

    explicit MonitorStore(Database& db) : db_(db) {}

    // A new token every time; the agent id stays when `existing_token` belongs to an agent of the same account.
    AgentRegistration register_agent(int64_t user_id, const std::string& via, const std::string& hostname,
                                     const std::string& os_info, const std::string& version,
                                     const std::string& existing_token);
    std::optional<Agent> agent_for_token(const std::string& token);
    bool agent_exists(int64_t agent_id);

    int64_t add_heartbeat(int64_t agent_id, const nlohmann::json& body);
    int64_t add_result(int64_t agent_id, std::optional<int64_t> command_id, const nlohmann::json& body);
    int64_t add_signed_result(int64_t api_key_id, const nlohmann::json& body);

    // Queued commands of the agent, oldest first; they are marked "sent" and not handed out again.
    nlohmann::json take_commands(int64_t agent_id);
    // Nothing when the agent does not exist.
    std::optional<nlohmann::json> queue_command(int64_t agent_id, const std::string& type,
                                                const nlohmann::json& params);
    CommandUpdate set_command_status(int64_t agent_id, int64_t command_id, const std::string& state,
                                     const std::optional<std::string>& error,
                                     const std::optional<nlohmann::json>& result);

    nlohmann::json agents_of_user(int64_t user_id);
    nlohmann::json list_agents();
    nlohmann::json list_heartbeats(std::optional<int64_t> agent_id, int64_t limit);
    nlohmann::json list_results(std::optional<int64_t> agent_id, int64_t limit);
    nlohmann::json list_commands(std::optional<int64_t> agent_id);

  private:
    Database& db_;
};

}  // namespace nimbrel::devservice
