// Why a phase moved nothing: its failed requests counted by kind. Kept beside the test result, which stays as
// the service and the screens know it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/transfer_failure.h"

namespace nimbrel::engine {

struct FailureCount {
    TransferFailure failure;  // the first of its kind (code and status) the phase met
    uint64_t count = 0;
};

struct PhaseFailures {
    std::vector<FailureCount> kinds;  // in the order the phase first met them
    uint64_t bytes = 0;               // bytes the phase moved, warm-up included

    // Counts one failed request.
    void add(TransferFailure failure);
    // The most frequent kind (the first met among equals); nothing when no request failed.
    const TransferFailure* top() const;
    // The reason, when the phase moved nothing because its requests failed.
    const TransferFailure* nothing_moved_failure() const;
    // "Загрузка: ни один запрос не удался — <Russian reason>" (or "Отдача: …") in that case; nothing otherwise.
    std::optional<std::string> nothing_moved(const std::string& phase) const;
};

struct RunFailures {
    PhaseFailures download;
    PhaseFailures upload;

    // (phase name, its failures) in the order the phases run.
    std::array<std::pair<std::string, const PhaseFailures*>, 2> phases() const {
        return {{{"download", &download}, {"upload", &upload}}};
    }
};

}  // namespace nimbrel::engine
