// Drains the event queue on the user-interface thread and applies each event to the window.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "core/events.h"

namespace nimbrel::app {

class AgentApp;

class Dispatcher {
  public:
    explicit Dispatcher(AgentApp& app) : app_(app) {}

    // One drain: at most a batch of events, ticks coalesced, each handled in order.
    void poll_ui();
    // Never lets a failure escape: it is logged as "handle:" + kind and the next event goes on.
    void _handle(const core::Event& event);

    // Events of the measurement's progress, dropped while the test page is not shown.
    static bool is_test_progress(std::string_view kind);
    static QString phase_word(const std::string& phase);

  private:
    void react(const core::StatusEvent& e);
    void react(const core::LogEvent&) {}
    void react(const core::TickEvent& e);
    void react(const core::PhaseEvent& e);
    void react(const core::PhaseDoneEvent& e);
    void react(const core::PingEvent& e);
    void react(const core::ErrorEvent& e);
    void react(const core::ResultEvent& e);
    void react(const core::TestFailedEvent& e);
    void react(const core::RemoteTestEvent& e);
    void react(const core::ReportStatusEvent& e);
    void react(const core::ServersEvent& e);
    void react(const core::ServersErrorEvent& e);
    void react(const core::ServerPingsEvent& e);
    void react(const core::AuthOkEvent& e);
    void react(const core::AuthErrorEvent& e);
    void react(const core::OverviewEvent& e);
    void react(const core::OverviewErrorEvent& e);
    void react(const core::OverviewRefreshEvent& e);
    void react(const core::UpdateCheckEvent& e);
    void react(const core::UpdateProgressEvent& e);
    void react(const core::UpdateDownloadedEvent& e);
    void react(const core::SessionExpiredEvent& e);
    void react(const core::SystemThemeEvent& e);
    void react(const core::JournalEvent& e);

    AgentApp& app_;
};

}  // namespace nimbrel::app
