/*
 * Turns an engine run into a history record and writes records to the local store. The conversion
 * needs no store. Each store call opens it afresh, so the row id handed out on insertion is the
 * only link to the later acceptance update. Store errors go to the crash log, and the caller sees
 * at most an empty id.
 */
#include "agent/measurement_history.h"

#include "core/config.h"
#include "core/crash_log.h"
#include "core/format.h"
#include "engine/connected_path.h"
#include "engine/loaded_latency.h"
#include "engine/phase_failures.h"
#include "history/store.h"

namespace nimbrel::agent {

std::optional<long long> MeasurementHistory::add(const history::Record& record) {
    std::string error;
    auto store = history::open_configured(cfg_, crash_log_, &error);
    // When opening fails, `error` already holds that reason and the insertion is not tried.
    std::optional<long long> id = store ? store->add(record, &error) : std::nullopt;
    if (!id) failed(error);
    return id;
}

void MeasurementHistory::set_acceptance(long long id, std::optional<bool> monitoring, std::optional<bool> history) {
    std::string error;
    auto store = history::open_configured(cfg_, crash_log_, &error);
    if (!store || !store->set_acceptance(id, monitoring, history, &error)) failed(error);
}

void MeasurementHistory::failed(const std::string& why) {
    // Without a crash log the failure is dropped silently.
    if (crash_log_) crash_log_->log_error("history", why);
}

history::Record measurement_record(const std::optional<nlohmann::ordered_json>& result,
                                   const engine::LoadedLatency& load, const engine::ConnectedPath& path,
                                   const engine::RunFailures& failures, const std::string& source, bool cancelled,
                                   const std::string& reason, const std::optional<nlohmann::ordered_json>& chosen) {
    nlohmann::ordered_json shown = result ? *result : nlohmann::ordered_json::object();
    if (result) {
        // On equal keys `update` overwrites, so these figures win over the result's own.
        shown.update(engine::loaded_latency_json(load));
        shown.update(engine::connected_path_json(path));
    }
    shown["bytes_down"] = failures.download.bytes;
    shown["bytes_up"] = failures.upload.bytes;
    for (const auto& [phase, phase_failures] : failures.phases()) {
        const engine::TransferFailure* f = phase_failures->nothing_moved_failure();
        if (!f) continue;
        // A phase keyed "download" would give "download_error" and "download_error_code".
        shown[phase + "_error"] = engine::failure_text(*f);
        shown[phase + "_error_code"] = std::string(engine::failure_code_name(f->code));
    }
    history::Record r = history::record_from_result(shown, source);
    // Set after the conversion, to replace what it made of an object holding only byte counts and
    // errors. Cancelling wins: `cancelled` with reason "timeout" is stored as "cancelled" with an
    // empty reason.
    if (!result) {
        r.time = core::now_ts();
        r.outcome = cancelled ? "cancelled" : "failed";
        r.reason = cancelled ? "" : reason;
        // `value()` throws on anything but an object, hence the check.
        if (chosen && chosen->is_object()) {
            // The list's names: "name" for the server's name, "server" for its address.
            const history::Record named =
                history::record_from_result({{"server_id", chosen->value("id", nlohmann::ordered_json(nullptr))},
                                             {"server", chosen->value("name", nlohmann::ordered_json(nullptr))},
                                             {"server_url", chosen->value("server", nlohmann::ordered_json(nullptr))}},
                                            source);
            // Only the server fields are copied, so the time and outcome set above stay.
            r.server_id = named.server_id;
            r.server_name = named.server_name;
            r.server_url = named.server_url;
        }
    }
    return r;
}

}  // namespace nimbrel::agent
