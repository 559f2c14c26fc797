// Tying this computer to an account: sign-in with binding, binding by API key, and the local sign-out.
// Free of any window so the application and nimbrel-cli share them; each blocks on the network.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace nimbrel::core {
class Config;
}
namespace nimbrel::api {
class ApiClient;
}

namespace nimbrel::agent {

using Json = nlohmann::ordered_json;

struct BindingResult {
    bool ok = false;
    // Empty input, refused before anything was sent (the message says what to enter).
    bool input_error = false;
    // The text to show on failure; empty on success.
    std::string message;
    // The binding answer on success, or an empty object when no binding was attempted.
    Json answer = Json::object();
};

// Signs in (the e-mail trimmed, the password as typed), then binds the device: in agent mode a refused binding
// is a failure (the account tokens stay stored); in client mode a device that already has an agent token is
// re-bound and a refusal is ignored.
BindingResult sign_in(core::Config& config, api::ApiClient& api, const std::string& email, const std::string& password,
                      bool agent_mode);

// Binds the device with the user's API key (trimmed); no account needed.
BindingResult key_connect(core::Config& config, api::ApiClient& api, const std::string& api_key);

// Unbinds the device and signs out on this computer only: every account and binding key is cleared, the
// agent-token backup removed and autostart switched off. Nothing is sent to the service. The caller stops its
// daemon first. False when the settings file could not be written: the credentials then stay on disk (and are
// cleared only in memory), which the caller must report.
bool sign_out(core::Config& config, api::ApiClient& api);

}  // namespace nimbrel::agent
