// The device's identity outside the configuration file, and the start-up check of a stored sign-in.
#pragma once

#include <optional>
#include <string>

namespace nimbrel::core {
class Config;
class EventQueue;
}  // namespace nimbrel::core
namespace nimbrel::api {
class ApiClient;
}

namespace nimbrel::agent {

// Read mode (no token): the agent token kept outside the data folder, or "" when there is none.
// Write mode: stores the token there and returns "".
std::string registry_token(const std::optional<std::string>& token = std::nullopt);
void clear_registry_token();
// Start with the user's session, hidden in the tray; false when the entry could not be written or removed.
bool set_autostart(bool enabled);

// With a stored sign-in, asks for the profile: a valid one refreshes the user fields and posts
// `overview_refresh`; a 401 posts `session_expired`; anything else changes nothing.
void _silent_auth_check(core::Config& cfg, api::ApiClient& api, core::EventQueue& msgs);

}  // namespace nimbrel::agent
