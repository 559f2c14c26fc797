// Why a phase moved nothing: its failed requests counted by reason. Kept beside the test result, which stays as
// the service and the screens know it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace nimbrel::engine {

struct PhaseFailures {
    std::map<std::string, uint64_t> by_reason;  // failed requests of the phase, by reason
    uint64_t bytes = 0;                         // bytes the phase moved, warm-up included

    // The most frequent reason (the first in order among equals); empty when no request failed.
    std::string top_reason() const;
    // "Загрузка: ни один запрос не удался — <reason>" (or "Отдача: …") when the phase moved nothing because its
    // requests failed; nothing otherwise.
    std::optional<std::string> nothing_moved(const std::string& phase) const;
    // The reason alone, when `nothing_moved` gives a text.
    std::optional<std::string> nothing_moved_reason() const;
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
