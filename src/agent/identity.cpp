/*
 * Passes the backup token and the autostart entry through to the platform layer, and tests a
 * stored sign-in with one profile request, whose outcome reaches the rest of the program as a
 * queue event.
 */
#include "agent/identity.h"

#include "api/api_client.h"
#include "core/config.h"
#include "core/event_queue.h"
#include "platform/platform.h"

namespace nimbrel::agent {

std::string registry_token(const std::optional<std::string>& token) {
    // A token that is present but empty still selects writing; only nullopt reads.
    if (token) {
        platform::write_backup_token(*token);
        return {};
    }
    return platform::read_backup_token();
}

void clear_registry_token() {
    platform::clear_backup_token();
}

bool set_autostart(bool enabled) {
    return platform::set_autostart(enabled, platform::executable_path());
}

void _silent_auth_check(core::Config& cfg, api::ApiClient& api, core::EventQueue& msgs) {
    if (cfg.get_string("jwt").empty()) return;
    api::Reply reply = api.profile();
    if (reply.status == 200) {
        auto user = reply.body.find("user");
        if (user == reply.body.end() || !user->is_object() || user->empty()) return;
        auto text = [&](const char* key) {
            auto it = user->find(key);
            return (it != user->end() && it->is_string()) ? it->get<std::string>() : std::string();
        };
        // Saved before the event is posted, so its handler finds the new name and email.
        cfg.update({{"user_name", text("name")}, {"user_email", text("email")}});
        msgs.put(core::OverviewRefreshEvent{});
    } else if (reply.status == 401) {
        msgs.put(core::SessionExpiredEvent{});
    }
}

}  // namespace nimbrel::agent
