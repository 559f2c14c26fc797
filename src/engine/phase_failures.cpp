/*
 * Groups failed requests by code and status and offers the most frequent kind as the reason, but
 * only while no bytes moved. Nothing here locks, so threads that share an object must guard it
 * themselves.
 */
#include "engine/phase_failures.h"

namespace nimbrel::engine {

void PhaseFailures::add(TransferFailure failure) {
    for (auto& k : kinds) {
        if (k.failure.code == failure.code && k.failure.status == failure.status) {
            ++k.count;
            return;
        }
    }
    kinds.push_back({std::move(failure), 1});
}

const TransferFailure* PhaseFailures::top() const {
    const FailureCount* most = nullptr;
    // The strict comparison keeps the earlier kind on a tie: counts 2, 3, 3 pick the second. The
    // result points into `kinds`, so a later add may invalidate it.
    for (const auto& k : kinds)
        if (!most || k.count > most->count) most = &k;
    return most ? &most->failure : nullptr;
}

const TransferFailure* PhaseFailures::nothing_moved_failure() const {
    return bytes > 0 ? nullptr : top();
}

std::optional<std::string> PhaseFailures::nothing_moved(const std::string& phase) const {
    const TransferFailure* f = nothing_moved_failure();
    if (!f) return std::nullopt;
    return std::string(phase == "download" ? "Загрузка" : "Отдача") + ": ни один запрос не удался — " +
           failure_text(*f);
}

}  // namespace nimbrel::engine
