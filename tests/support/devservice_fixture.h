#pragma once

// Starts nimbrel-devservice as a real process for integration tests and talks to its admin API.
//
//   nimbrel::test_support::DevService service;
//   ASSERT_TRUE(service.start()) << service.error();   // temporary data folder, port 0, demo account
//   auto reply = service.request("GET", "/api/mobile/servers");
//   service.set_fault({{"endpoint", "/api/mobile/servers"}, {"status", 500}, {"times", 1}});
//   auto entries = service.journal("/api/mobile/");      // what clients sent, headers and bodies raw
//   service.stop();                                      // SIGTERM, then waits; also done by the destructor
//
// Clients under test reach the service at base_url() and must trust ca_path() (NBL_CA_BUNDLE for our code).
// The admin calls and request() block, never throw, and report failures as values (-1, null JSON, status 0).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::test_support {

struct DemoAccount {
    std::string email;
    std::string password;
    std::string api_key;
};

struct HttpReply {
    long status = 0;  // 0 when no HTTP answer arrived; `error` says why (for instance a TLS verification failure)
    std::string error;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, names in their original case

    // The body as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
    // Case-insensitive; empty when absent.
    std::string header(const std::string& name) const;
};

struct DevServiceOptions {
    bool seed_demo = true;
    int measure_ports = 1;
    bool chunked = false;            // measurement downloads chunked from the start
    std::filesystem::path data_dir;  // empty: a fresh temporary folder, removed by stop()
    std::vector<std::string> extra_args;
};

class DevService {
  public:
    DevService() = default;
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Starts the binary and waits (up to 60 s) for its ready line. False, with error(), when it fails.
    bool start(const DevServiceOptions& options = {});
    // SIGTERM, then waits up to 15 s (SIGKILL after that). Returns the exit status (-1 when killed or not
    // running). Removes the temporary folder the fixture made.
    int stop();
    bool running() const { return pid_ > 0; }
    const std::string& error() const { return error_; }

    int api_port() const { return api_port_; }
    const std::vector<int>& measure_ports() const { return measure_ports_; }
    std::string base_url() const;                     // https://127.0.0.1:API_PORT
    std::string measure_url(size_t index = 0) const;  // https://127.0.0.1:MEASURE_PORT
    const std::filesystem::path& ca_path() const { return ca_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const DemoAccount& demo() const { return demo_; }
    const nlohmann::json& ready_line() const { return ready_; }
    // Everything the service printed on stdout so far (ready line, then one line per request).
    std::string log_text() const;

    // One HTTPS exchange with the API port (or any absolute https URL), verified against the service's CA.
    // `path` is sent as given (no dot-segment normalisation); headers are "Name: value" texts; a non-empty body
    // goes out as application/json unless a Content-Type header is given. Redirects are not followed.
    HttpReply request(const std::string& method, const std::string& path, const std::string& body = {},
                      const std::vector<std::string>& headers = {}) const;
    HttpReply request_url(const std::string& method, const std::string& url, const std::string& body = {},
                          const std::vector<std::string>& headers = {}, bool verify_with_ca = true) const;

    // Admin API. journal(): entries (objects with id, server, port, method, path, query, headers [[name, value]],
    // body, body_size, status) whose path starts with `path_prefix`, oldest first; null JSON on failure.
    nlohmann::json journal(const std::string& path_prefix = {}, int64_t since = 0) const;
    bool clear_journal() const;
    // Returns the fault id, or -1 (the reason in error()). Fields are described in tools/devservice/README.md.
    int64_t set_fault(const nlohmann::json& fault) const;
    bool clear_faults() const;
    bool reset() const;  // journal, faults and settings back to their start
    bool set_measure_chunked(bool chunked) const;
    // POST /__admin/ops/NAME with `args`: seed-demo, create-user, create-key, queue, publish, set-token-ttl,
    // expire-tokens, set-tariff, agents, heartbeats, results, commands, releases. Null JSON on failure.
    nlohmann::json admin(const std::string& op, const nlohmann::json& args = nlohmann::json::object()) const;
    int64_t queue_command(int64_t agent_id, const std::string& type,
                          const nlohmann::json& params = nlohmann::json::object()) const;
    bool set_token_ttl(const std::string& email, int seconds) const;
    bool expire_tokens(const std::string& email) const;

    // Runs `nimbrel-devservice admin --data DATA_DIR args...` and returns its exit status; its stdout goes to
    // `out` when given.
    int run_admin_cli(const std::vector<std::string>& args, std::string* out = nullptr) const;

    static std::string binary_path();

  private:
    HttpReply admin_call(const std::string& method, const std::string& route, const nlohmann::json& body) const;

    pid_t pid_ = -1;
    mutable std::string error_;
    std::filesystem::path temp_root_;
    bool remove_temp_ = false;
    std::filesystem::path data_dir_;
    std::filesystem::path stdout_path_;
    std::filesystem::path stderr_path_;
    std::filesystem::path ca_;
    std::string admin_token_;
    int api_port_ = 0;
    std::vector<int> measure_ports_;
    DemoAccount demo_;
    nlohmann::json ready_;
};

}  // namespace nimbrel::test_support
