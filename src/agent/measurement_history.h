// The agents' side of the local history: each remote measurement as a record, and later whether monitoring and
// the account history took it. Every call opens the file for itself, so any thread may call; a failure is logged
// and costs the record only.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "history/record.h"

namespace nimbrel::core {
class Config;
class CrashLog;
}  // namespace nimbrel::core
namespace nimbrel::engine {
struct LoadedLatency;
struct ConnectedPath;
struct RunFailures;
}  // namespace nimbrel::engine

namespace nimbrel::agent {

class MeasurementHistory {
  public:
    MeasurementHistory(core::Config& cfg, core::CrashLog* crash_log) : cfg_(cfg), crash_log_(crash_log) {}

    std::optional<long long> add(const history::Record& record);
    void set_acceptance(long long id, std::optional<bool> monitoring, std::optional<bool> history);

  private:
    void failed(const std::string& why);
    core::Config& cfg_;
    core::CrashLog* crash_log_;
};

// A run of the engine as the history keeps it: the result with the figures kept beside it, or, without a result,
// a record of outcome "failed" (or "cancelled") with `reason`, naming `chosen` (a server as the list gives it)
// when the run was given one.
history::Record measurement_record(const std::optional<nlohmann::ordered_json>& result,
                                   const engine::LoadedLatency& load, const engine::ConnectedPath& path,
                                   const engine::RunFailures& failures, const std::string& source, bool cancelled,
                                   const std::string& reason,
                                   const std::optional<nlohmann::ordered_json>& chosen = std::nullopt);

}  // namespace nimbrel::agent
