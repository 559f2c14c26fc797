// The one client of the web service: account API, monitoring API and public API below the site base URL.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/reply.h"

namespace nimbrel::core {
class Config;
}

namespace nimbrel::api {

class HttpTransport;
struct HttpRequest;
struct HttpResponse;

inline constexpr const char* NO_CONNECTION = "Нет связи с сервером: ";
inline constexpr const char* AGENT_TOKEN_MISSING = "agent token missing";
// A call ends after this many times its time-out in all: one time-out to connect, one more to receive.
inline constexpr double CALL_DEADLINE_FACTOR = 2;
// A binding answer that reports success without a token binds nothing.
inline constexpr const char* NO_AGENT_TOKEN_GIVEN = "Сервер не выдал токен агента";

// Every operation may be called from any thread, blocks until its exchanges end and never throws: outcomes
// are reply pairs, success flags with texts, lists or nothing. No text it returns or logs carries a credential.
class ApiClient {
  public:
    explicit ApiClient(core::Config& config, Logger logger = {});
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // ---- transport and sign-in ----

    // One exchange with the `_UA` headers and the bearer token (an explicit token, even empty, replaces the stored
    // one). A 401 with a stored refresh token leads to one refresh and one repeat of the call.
    Reply _request(const std::string& method, const std::string& url, const std::optional<Json>& body = std::nullopt,
                   const std::optional<std::string>& token = std::nullopt, double timeout = 15, bool retry_auth = true);
    // `_request` on the account API; leading "/" of the route are dropped.
    Reply request(const std::string& method, const std::string& route, const std::optional<Json>& body = std::nullopt,
                  double timeout = 15);

    std::pair<bool, std::string> login(const std::string& email, const std::string& password);
    // The account API's "auth/register" ("register" itself is a reserved word in C++).
    std::pair<bool, std::string> register_account(const std::string& name, const std::string& email,
                                                  const std::string& password, bool agree = true);
    // Renews `jwt`. The tokens are cleared only when the service rejects the refresh token (400, 401, 403).
    bool refresh();
    void logout_local();

    // ---- server list ----

    std::vector<Json> fetch_servers(const std::string& api_key);

    // ---- monitoring protocol ----

    std::pair<bool, Json> agent_register(const std::string& hostname, const std::string& os_info,
                                         const std::string& version);
    std::pair<bool, std::string> register_with_key(const std::string& api_key, const std::string& hostname,
                                                   const std::string& os_info, const std::string& version);
    Reply _agent_request(const std::string& action, const std::optional<Json>& payload = std::nullopt,
                         const std::string& method = "POST");
    std::optional<Json> agent_heartbeat(const Json& snapshot);
    std::vector<Json> agent_poll();
    Reply agent_report_result(const Json& payload);
    void agent_command_status(const Json& command_id, const std::string& status,
                              const std::optional<std::string>& error = std::nullopt,
                              const std::optional<Json>& result = std::nullopt);
    Reply agent_overview();

    // ---- account data ----

    Reply profile();
    Reply history(int limit = 30, int page = 1);
    Reply stats(int days = 30);
    Reply providers(int limit = 30, const std::string& city = "", const std::string& network_type = "home");
    Reply provider_detail(long long provider_id);
    Reply cities(const std::string& network_type = "home");
    Reply geo_city();
    Reply save_measurement(const Json& payload);
    Reply review_save(const Json& payload);

    // Connections opened so far by this client (a measure of connection reuse).
    uint64_t connections_opened() const;

  private:
    // The exchange itself, with every failure text masked.
    HttpResponse send(HttpRequest request, const std::vector<std::string>& extra_secrets = {});
    // Every credential the client knows of, for masking.
    std::vector<std::string> known_secrets(const std::vector<std::string>& extra) const;
    std::string masked(const std::string& text, const std::vector<std::string>& extra = {}) const;
    void log(const std::string& line, const std::vector<std::string>& extra_secrets = {}) const;

    core::Config& config_;
    Logger logger_;
    std::unique_ptr<HttpTransport> transport_;
    std::recursive_mutex refresh_lock_;
};

}  // namespace nimbrel::api
