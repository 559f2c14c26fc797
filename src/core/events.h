// Progress events: the only channel from worker threads to the user-interface thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nimbrel::core {

using Json = nlohmann::ordered_json;

struct StatusEvent {
    static constexpr std::string_view kind = "status";
    std::string text;
};
struct LogEvent {
    static constexpr std::string_view kind = "log";
    std::string text;
};
struct TickEvent {
    static constexpr std::string_view kind = "tick";
    std::string phase;
    double speed = 0;     // Mbit/s
    double progress = 0;  // 0…1
    double elapsed = 0;   // seconds
    uint64_t total = 0;   // bytes
};
struct PhaseEvent {
    static constexpr std::string_view kind = "phase";
    std::string phase;
};
struct PhaseDoneEvent {
    static constexpr std::string_view kind = "phase_done";
    std::string phase;
    double speed = 0;
};
struct PingEvent {
    static constexpr std::string_view kind = "ping";
    double ping = 0;
    double jitter = 0;
};
struct ErrorEvent {
    static constexpr std::string_view kind = "error";
    std::string message;
};
struct ResultEvent {
    static constexpr std::string_view kind = "result";
    Json result;  // test result record
};
struct TestFailedEvent {
    static constexpr std::string_view kind = "test_failed";
    std::string message;
};
struct RemoteTestEvent {
    static constexpr std::string_view kind = "remote_test";
    bool running = false;
};
struct ReportStatusEvent {
    static constexpr std::string_view kind = "report_status";
    bool monitoring_saved = false;
    bool history_saved = false;
    std::string detail;
    bool monitoring_queued = false;  // the monitoring report waits in the outbox for another try
    // False when there was nowhere to save to (client mode without an account): nothing failed.
    bool attempted = true;
};
struct ServersEvent {
    static constexpr std::string_view kind = "servers";
    Json servers;  // list of server records
};
struct ServersErrorEvent {
    static constexpr std::string_view kind = "servers_error";
    std::string description;
};
struct ServerPingsEvent {
    static constexpr std::string_view kind = "server_pings";
    std::optional<Json> server;
};
struct AuthOkEvent {
    static constexpr std::string_view kind = "auth_ok";
    Json reply;
};
struct AuthErrorEvent {
    static constexpr std::string_view kind = "auth_error";
    std::string message;
};
struct OverviewEvent {
    static constexpr std::string_view kind = "overview";
    Json overview;
};
struct OverviewErrorEvent {
    static constexpr std::string_view kind = "overview_error";
    std::string message;
};
struct OverviewRefreshEvent {
    static constexpr std::string_view kind = "overview_refresh";
};
struct UpdateCheckEvent {
    static constexpr std::string_view kind = "update_check";
    std::optional<Json> answer;
    bool manual = false;
};
struct UpdateProgressEvent {
    static constexpr std::string_view kind = "update_progress";
    int64_t received = 0;
    int64_t total = 0;
    // Which download: only the open dialog's own one is shown.
    uint64_t download = 0;
};
struct UpdateDownloadedEvent {
    static constexpr std::string_view kind = "update_downloaded";
    std::string path;  // empty on failure
    uint64_t download = 0;
};
// The desktop's colour preference, asked on a worker or announced by the desktop.
struct SystemThemeEvent {
    static constexpr std::string_view kind = "system_theme";
    bool dark = true;
    // The answer to the periodic question rather than the desktop's own announcement.
    bool asked = false;
};
// A load of the local history ended; the records wait with the loader that started it (they are no core type).
struct JournalEvent {
    static constexpr std::string_view kind = "journal";
    uint64_t load = 0;
};
struct SessionExpiredEvent {
    static constexpr std::string_view kind = "session_expired";
};

using Event =
    std::variant<StatusEvent, LogEvent, TickEvent, PhaseEvent, PhaseDoneEvent, PingEvent, ErrorEvent, ResultEvent,
                 TestFailedEvent, RemoteTestEvent, ReportStatusEvent, ServersEvent, ServersErrorEvent, ServerPingsEvent,
                 AuthOkEvent, AuthErrorEvent, OverviewEvent, OverviewErrorEvent, OverviewRefreshEvent, UpdateCheckEvent,
                 UpdateProgressEvent, UpdateDownloadedEvent, SessionExpiredEvent, SystemThemeEvent, JournalEvent>;

inline std::string_view event_kind(const Event& e) {
    return std::visit([](const auto& ev) { return std::decay_t<decltype(ev)>::kind; }, e);
}

}  // namespace nimbrel::core
