#include "agent/agent_daemon.h"

#include "api/answer_field.h"
#include "api/api_client.h"
#include "api/reply.h"
#include "api/text.h"
#include "core/config.h"
#include "core/crash_log.h"
#include "core/event_queue.h"
#include "core/format.h"
#include "update/update_manager.h"

namespace nimbrel::agent {

Json command_params(const Json& command) {
    auto it = command.find("params");
    if (it == command.end() || it->is_null()) return Json::object();
    if (it->is_object()) return *it;
    if (it->is_string()) {
        Json decoded = api::parse_answer(it->get<std::string>());
        if (!decoded.is_discarded() && decoded.is_object()) return decoded;
    }
    return Json::object();
}

AgentDaemon::AgentDaemon(core::Config& cfg, api::ApiClient& api, update::UpdateManager* updater, core::EventQueue& msgs,
                         Hooks hooks)
    : cfg_(cfg), api_(api), updater_(updater), msgs_(msgs), hooks_(std::move(hooks)) {
    if (!hooks_.now) hooks_.now = [] { return static_cast<int64_t>(core::now_ts()); };
    if (!hooks_.sleep) hooks_.sleep = [](StopFlag& flag, std::chrono::milliseconds d) { return flag.wait_for(d); };
}

AgentDaemon::~AgentDaemon() {
    stop();
    join();
}

void AgentDaemon::log(const std::string& line) const {
    if (hooks_.log) hooks_.log(line);
}

void AgentDaemon::start_daemon() {
    std::lock_guard lock(thread_mu_);
    if (started_.exchange(true)) return;
    daemon_stop_.clear();
    const uint64_t generation = ++generation_;
    // A stopped loop may still be finishing its last call; it checks its generation and ends on its own.
    if (thread_.joinable()) retired_.push_back(std::move(thread_));
    thread_ = std::thread([this, generation] { _daemon_loop(generation); });
}

void AgentDaemon::stop() {
    daemon_stop_.set();
}

void AgentDaemon::reset() {
    stop();
    started_ = false;
}

void AgentDaemon::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(thread_mu_);
        threads = std::move(retired_);
        retired_.clear();
        threads.push_back(std::move(thread_));
        threads.push_back(std::move(update_thread_));
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

bool AgentDaemon::should_run(uint64_t generation) const {
    return !daemon_stop_.is_set() && generation_.load() == generation;
}

void AgentDaemon::_daemon_loop(uint64_t generation) {
    LoopState state;
    hooks_.sleep(daemon_stop_, TICK_PAUSE);
    while (should_run(generation)) {
        try {
            tick(state);
        } catch (...) {
            // A failing tick must not end monitoring; the next one starts afresh.
        }
        hooks_.sleep(daemon_stop_, TICK_PAUSE);
    }
}

void AgentDaemon::tick(LoopState& state) {
    if (cfg_.get_bool("bg_monitor") && !cfg_.get_string("agent_token").empty()) {
        ++state.heartbeat;
        ++state.poll;
        if (state.heartbeat >= HEARTBEAT_TICKS) {
            Json snapshot = hooks_.system_info ? hooks_.system_info() : Json::object();
            auto answer = api_.agent_heartbeat(snapshot);
            log(answer ? "heartbeat: ok" : "heartbeat: failed");
            state.heartbeat = 0;
            if (answer && hooks_.after_heartbeat) hooks_.after_heartbeat();
        }
        if (state.poll >= POLL_TICKS) {
            auto commands = api_.agent_poll();
            log("poll: " + std::to_string(commands.size()) + " command(s)");
            for (const auto& command : commands)
                _handle_command(command);
            state.poll = 0;
        }
    }
    const int64_t now = hooks_.now();
    if (updater_ && now >= state.next_update_check) {
        // Scheduled before the call, so a check that throws is not repeated at every tick either.
        state.next_update_check = now + UPDATE_RETRY_SECONDS;
        auto answer = updater_->check(/*force=*/true);
        // A failed check (no connection at boot) is tried again soon, not after six hours.
        if (answer) state.next_update_check = now + UPDATE_CHECK_SECONDS + 1;
        // Passed on whatever its shape; every reader takes its fields through the tolerant accessor.
        if (answer && api::answer_flag(*answer, "needs_update")) {
            // Cut like every text a server sends: the log line must not grow with the answer.
            const std::string version =
                api::server_text(api::answer_text(api::answer_object(*answer, "latest"), "version").value_or(""));
            log("update: " + (version.empty() ? std::string("a new version") : version) + " available");
            msgs_.put(core::UpdateCheckEvent{*answer, false});
        }
    }
}

void AgentDaemon::start_update(const Json& id, const Json& params) {
    if (!hooks_.remote_update) {
        log("update: refused, this agent is updated by the system's packages");
        api_.agent_command_status(id, "failed", REMOTE_UPDATE_REFUSED);
        return;
    }
    if (updating_.exchange(true)) {
        api_.agent_command_status(id, "failed", UPDATE_BUSY);
        return;
    }
    api_.agent_command_status(id, "completed", std::nullopt, Json{{"message", "update started"}});
    const std::string url = api::answer_text(params, "download_url").value_or("");
    if (url.empty() || !updater_) {
        updating_ = false;
        return;
    }
    Json release{{"download_url", url},
                 {"version", api::answer_text(params, "version").value_or("")},
                 {"file_name", REMOTE_UPDATE_FILE}};
    // A digest or size sent with the command is checked too.
    for (const char* key : {"sha256", "file_size"})
        if (const Json* v = api::answer_field(params, key)) release[key] = *v;
    std::lock_guard lock(thread_mu_);
    // The previous download has ended (updating_ was clear), so this join does not wait.
    if (update_thread_.joinable()) update_thread_.join();
    update_thread_ = std::thread([this, id, release] {
        try {
            run_update(id, release);
        } catch (...) {
            log("update: " + core::describe_current_exception());
        }
        updating_ = false;
    });
}

void AgentDaemon::run_update(const Json& id, const Json& release) {
    // A stop (sign-out, quit, SIGTERM) abandons the download at once instead of waiting for its time-outs.
    std::string why;
    auto file = updater_->download(
        release, {}, [this] { return daemon_stop_.is_set(); }, &why);
    if (file && updater_->install(*file, "--updated", &why)) {
        log("update: installed, quitting");
        if (hooks_.quit_app) hooks_.quit_app();
    } else {
        log("update: not installed");
        // The early "completed" only said the update began; the service must not record it as done.
        api_.agent_command_status(id, "failed", why.empty() ? "Обновление не установлено" : why);
    }
}

void AgentDaemon::_handle_command(const Json& command) {
    Json id = command.is_object() ? command.value("id", Json(nullptr)) : Json(nullptr);
    if (id.is_structured()) {
        // The id goes back in every answer and into queued reports on disk; a nested one is no id the service
        // gave out, and kept it could leave a file nested too deep to be read back.
        log("command refused: its id is not a plain value");
        return;
    }
    try {
        // A type that is not text is no command we know; it is answered as such, in its received form.
        const std::string type = command.is_object() ? api::field_text(command, "type") : std::string();
        const Json params = command_params(command);
        // The id and the type are the service's texts: cut before they reach a log line.
        log("command " + api::server_text(id.dump(-1, ' ', false, Json::error_handler_t::replace)) + ": " +
            api::server_text(type));
        if (type == "run_test") {
            if (hooks_.run_remote_test) hooks_.run_remote_test(id);
        } else if (type == "update") {
            start_update(id, params);
        } else if (type == "shutdown") {
            api_.agent_command_status(id, "completed");
            if (hooks_.quit_app) hooks_.quit_app();
        } else {
            api_.agent_command_status(id, "failed", "Неизвестная команда: " + type);
        }
    } catch (const std::exception& e) {
        try {
            api_.agent_command_status(id, "failed", core::describe_exception(e));
        } catch (...) {
        }
    } catch (...) {
        try {
            api_.agent_command_status(id, "failed", "unknown failure");
        } catch (...) {
        }
    }
}

}  // namespace nimbrel::agent
