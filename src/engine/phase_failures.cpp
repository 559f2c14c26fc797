#include "engine/phase_failures.h"

namespace nimbrel::engine {

std::string PhaseFailures::top_reason() const {
    std::string top;
    uint64_t most = 0;
    for (const auto& [reason, count] : by_reason)
        if (count > most) top = reason, most = count;
    return top;
}

std::optional<std::string> PhaseFailures::nothing_moved_reason() const {
    if (bytes > 0 || by_reason.empty()) return std::nullopt;
    return top_reason();
}

std::optional<std::string> PhaseFailures::nothing_moved(const std::string& phase) const {
    auto reason = nothing_moved_reason();
    if (!reason) return std::nullopt;
    return std::string(phase == "download" ? "Загрузка" : "Отдача") + ": ни один запрос не удался — " + *reason;
}

}  // namespace nimbrel::engine
