/*
 * Keeps agents, heartbeats, results and commands in the database and turns rows into JSON for the
 * API. An agent is found by the hash of its token, and that lookup also refreshes the last_seen
 * time from which online status is computed. A command starts as queued, becomes sent when its
 * agent polls, and then takes the state the agent reports. Bodies and parameters are stored as
 * JSON text and parsed again when listed. Registration and polling read and write several rows, so
 * each runs in a transaction.
 */
#include "monitor_store.h"

#include "crypto.h"
#include "database.h"
#include "schema.h"

namespace nimbrel::devservice {
namespace {

// Compact output. Invalid UTF-8 is replaced by the Unicode replacement character; with the default
// handler dump() would throw on such a string from a client.
std::string dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parsing runs with exceptions off, so stored text that is not valid JSON comes back as a JSON
// string and one bad row cannot break a whole list.
nlohmann::json parse_or_text(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? nlohmann::json(text) : j;
}

// Reads columns by position, so the row must come from a SELECT of kAgentColumns in that order.
// The limit is inclusive: with last_seen 1000 an agent is online at 1180 and offline at 1181.
nlohmann::json agent_json(const DbRow& r, int64_t now) {
    int64_t last_seen = r.integer(6);
    return {
        {"id", r.integer(0)},     {"user_id", r.integer(1)},
        {"hostname", r.text(2)},  {"os_info", r.text(3)},
        {"version", r.text(4)},   {"registered_via", r.text(5)},
        {"last_seen", last_seen}, {"status", now - last_seen <= MonitorStore::kOnlineSeconds ? "online" : "offline"}};
}

// Parameters of "(? IS NULL OR agent_id = ?)", then `extra`. Built in place: GCC 12 warns falsely about
// variants copied or moved from temporaries.
std::vector<DbValue> agent_filter(std::optional<int64_t> agent_id, std::optional<int64_t> extra = std::nullopt) {
    std::vector<DbValue> params;
    // The id is bound twice because the condition has two placeholders. Agent 7 with limit 50
    // gives 7, 7, 50; no agent gives null, null, 50, which makes "? IS NULL" true and lets each
    // row through.
    for (int i = 0; i < 2; ++i) {
        if (agent_id) {
            params.emplace_back(std::in_place_type<int64_t>, *agent_id);
        } else {
            params.emplace_back(std::in_place_type<std::nullptr_t>, nullptr);
        }
    }
    if (extra) params.emplace_back(std::in_place_type<int64_t>, *extra);
    return params;
}

// The order is tied to the indexes in agent_json(); a new column belongs at the end, or those
// indexes must change too.
constexpr const char* kAgentColumns = "id, user_id, hostname, os_info, version, registered_via, last_seen";

}  // namespace

// The plain token exists only in the returned struct, since the table receives just its hash. It
// cannot be read back later, so a client that loses it has to register again.
AgentRegistration MonitorStore::register_agent(int64_t user_id, const std::string& via, const std::string& hostname,
                                               const std::string& os_info, const std::string& version,
                                               const std::string& existing_token) {
    AgentRegistration reg;
    reg.agent_token = random_hex(32);
    std::string new_hash = sha256_hex(reg.agent_token);
    int64_t now = unix_now();
    db_.transaction([&] {
        if (!existing_token.empty()) {
            // The user_id condition keeps one account from taking over another's agent. A token
            // that is unknown or belongs to another account is no error: the code falls through to
            // the INSERT and creates a new agent.
            auto row = db_.query_one("SELECT id FROM agents WHERE token_hash = ? AND user_id = ?",
                                     {sha256_hex(existing_token), user_id});
            if (row) {
                reg.agent_id = row->integer(0);
                reg.reused = true;
                // Replacing the hash ends the old token at once, while the id, and with it the
                // agent's heartbeats, results and commands, stays the same.
                db_.execute(
                    "UPDATE agents SET token_hash = ?, hostname = ?, os_info = ?, version = ?, registered_via = ?, "
                    "last_seen = ? WHERE id = ?",
                    {new_hash, hostname, os_info, version, via, now, reg.agent_id});
                // Leaves only the lambda; the transaction then finishes and `reg` is still
                // returned below.
                return;
            }
        }
        auto row = db_.query_one(
            "INSERT INTO agents (user_id, token_hash, hostname, os_info, version, registered_via, created_at, "
            "last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
            {user_id, new_hash, hostname, os_info, version, via, now, now});
        reg.agent_id = row->integer(0);
    });
    return reg;
}

std::optional<Agent> MonitorStore::agent_for_token(const std::string& token) {
    if (token.empty()) return std::nullopt;
    auto row = db_.query_one("SELECT id, user_id, hostname FROM agents WHERE token_hash = ?", {sha256_hex(token)});
    if (!row) return std::nullopt;
    // This write makes the lookup double as the online signal, so calling it for anything but a
    // request from the agent would falsely show the agent as online.
    db_.execute("UPDATE agents SET last_seen = ? WHERE id = ?", {unix_now(), row->integer(0)});
    return Agent{row->integer(0), row->integer(1), row->text(2)};
}

bool MonitorStore::agent_exists(int64_t agent_id) {
    return db_.query_one("SELECT id FROM agents WHERE id = ?", {agent_id}).has_value();
}

int64_t MonitorStore::add_heartbeat(int64_t agent_id, const nlohmann::json& body) {
    return db_
        .query_one("INSERT INTO heartbeats (agent_id, received_at, body) VALUES (?, ?, ?) RETURNING id",
                   {agent_id, unix_now(), dump(body)})
        ->integer(0);
}

// Without a command id the column is set to NULL, which list_results() gives back as null.
int64_t MonitorStore::add_result(int64_t agent_id, std::optional<int64_t> command_id, const nlohmann::json& body) {
    return db_
        .query_one(
            "INSERT INTO results (kind, agent_id, command_id, received_at, body) VALUES ('monitor', ?, ?, ?, ?) "
            "RETURNING id",
            {agent_id, command_id ? DbValue(*command_id) : DbValue(nullptr), unix_now(), dump(body)})
        ->integer(0);
}

// Signed results share the table with the agents' results but carry an API key id in place of an
// agent id, so agent_id and command_id are not set here.
int64_t MonitorStore::add_signed_result(int64_t api_key_id, const nlohmann::json& body) {
    return db_
        .query_one("INSERT INTO results (kind, api_key_id, received_at, body) VALUES ('signed', ?, ?, ?) RETURNING id",
                   {api_key_id, unix_now(), dump(body)})
        ->integer(0);
}

// Selecting and marking share one transaction, so a command is not marked sent without the whole
// batch being read and marked. Ordering by id gives the oldest first.
nlohmann::json MonitorStore::take_commands(int64_t agent_id) {
    return db_.transaction([&] {
        auto rows = db_.query(
            "SELECT id, type, params FROM commands WHERE agent_id = ? AND state = 'queued' ORDER BY id", {agent_id});
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : rows) {
            list.push_back({{"id", r.integer(0)}, {"type", r.text(1)}, {"params", parse_or_text(r.text(2))}});
            db_.execute("UPDATE commands SET state = 'sent', updated_at = ? WHERE id = ?", {unix_now(), r.integer(0)});
        }
        return list;
    });
}

// The returned object is built from the arguments and the new id, not read back. It reports
// "error" as null because a new command has none.
std::optional<nlohmann::json> MonitorStore::queue_command(int64_t agent_id, const std::string& type,
                                                          const nlohmann::json& params) {
    if (!agent_exists(agent_id)) return std::nullopt;
    int64_t now = unix_now();
    auto row = db_.query_one(
        "INSERT INTO commands (agent_id, type, params, state, created_at, updated_at) VALUES (?, ?, ?, 'queued', ?, ?) "
        "RETURNING id",
        {agent_id, type, dump(params), now, now});
    return nlohmann::json{{"id", row->integer(0)}, {"agent_id", agent_id}, {"type", type},
                          {"params", params},      {"state", "queued"},    {"error", nullptr}};
}

CommandUpdate MonitorStore::set_command_status(int64_t agent_id, int64_t command_id, const std::string& state,
                                               const std::optional<std::string>& error,
                                               const std::optional<nlohmann::json>& result) {
    // Matching on agent_id as well means an agent can change only its own commands; otherwise no
    // row changes and not_found is returned. An absent error or result is written as NULL, so a
    // later report clears what an earlier one stored.
    int64_t changed = db_.execute(
        "UPDATE commands SET state = ?, error = ?, result = ?, updated_at = ? WHERE id = ? AND agent_id = ?",
        {state, error ? DbValue(*error) : DbValue(nullptr), result ? DbValue(dump(*result)) : DbValue(nullptr),
         unix_now(), command_id, agent_id});
    return changed > 0 ? CommandUpdate::ok : CommandUpdate::not_found;
}

nlohmann::json MonitorStore::agents_of_user(int64_t user_id) {
    auto rows =
        db_.query(std::string("SELECT ") + kAgentColumns + " FROM agents WHERE user_id = ? ORDER BY id", {user_id});
    nlohmann::json list = nlohmann::json::array();
    // Taken once, so that all agents in the list are judged against the same moment.
    int64_t now = unix_now();
    for (const auto& r : rows)
        list.push_back(agent_json(r, now));
    return list;
}

nlohmann::json MonitorStore::list_agents() {
    auto rows = db_.query(std::string("SELECT ") + kAgentColumns + " FROM agents ORDER BY id");
    nlohmann::json list = nlohmann::json::array();
    int64_t now = unix_now();
    for (const auto& r : rows)
        list.push_back(agent_json(r, now));
    return list;
}

// Newest first, so the limit keeps the latest rows.
nlohmann::json MonitorStore::list_heartbeats(std::optional<int64_t> agent_id, int64_t limit) {
    auto rows = db_.query(
        "SELECT id, agent_id, received_at, body FROM heartbeats WHERE (? IS NULL OR agent_id = ?) "
        "ORDER BY id DESC LIMIT ?",
        agent_filter(agent_id, limit));
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : rows) {
        list.push_back({{"id", r.integer(0)},
                        {"agent_id", r.integer(1)},
                        {"received_at", r.integer(2)},
                        {"body", parse_or_text(r.text(3))}});
    }
    return list;
}

// Signed results have a NULL agent_id, which equals no number in SQL: they appear in the
// unfiltered list and drop out when an agent is given.
nlohmann::json MonitorStore::list_results(std::optional<int64_t> agent_id, int64_t limit) {
    auto rows = db_.query(
        "SELECT id, kind, agent_id, api_key_id, command_id, received_at, body FROM results "
        "WHERE (? IS NULL OR agent_id = ?) ORDER BY id DESC LIMIT ?",
        agent_filter(agent_id, limit));
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : rows) {
        nlohmann::json item = {{"id", r.integer(0)},
                               {"kind", r.text(1)},
                               {"received_at", r.integer(5)},
                               {"body", parse_or_text(r.text(6))}};
        item["agent_id"] = r.is_null(2) ? nlohmann::json(nullptr) : nlohmann::json(r.integer(2));
        item["command_id"] = r.is_null(4) ? nlohmann::json(nullptr) : nlohmann::json(r.integer(4));
        list.push_back(std::move(item));
    }
    return list;
}

// Unlike the other two filtered lists, this one runs oldest first and has no limit, so
// agent_filter() is called without its extra value.
nlohmann::json MonitorStore::list_commands(std::optional<int64_t> agent_id) {
    auto rows = db_.query(
        "SELECT id, agent_id, type, params, state, error, result, created_at, updated_at FROM commands "
        "WHERE (? IS NULL OR agent_id = ?) ORDER BY id",
        agent_filter(agent_id));
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : rows) {
        nlohmann::json item = {{"id", r.integer(0)},        {"agent_id", r.integer(1)},
                               {"type", r.text(2)},         {"params", parse_or_text(r.text(3))},
                               {"state", r.text(4)},        {"created_at", r.integer(7)},
                               {"updated_at", r.integer(8)}};
        item["error"] = r.is_null(5) ? nlohmann::json(nullptr) : nlohmann::json(r.text(5));
        // NULL becomes JSON null here, before parse_or_text() is asked to read the text.
        item["result"] = r.is_null(6) ? nlohmann::json(nullptr) : parse_or_text(r.text(6));
        list.push_back(std::move(item));
    }
    return list;
}

}  // namespace nimbrel::devservice
