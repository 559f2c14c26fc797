/*
 * Runs the staggered connection race as a single-threaded loop over the attempts interface. Each
 * turn checks the deadline, then starts an attempt if one is due, and otherwise waits for a
 * result. On every return the attempts still pending have been abandoned, except a winner.
 */
#include "engine/connect_race.h"

#include <algorithm>

namespace nimbrel::engine {

namespace {

void abandon_all(RaceAttempts& attempts, std::vector<size_t>& pending, std::optional<size_t> except = std::nullopt) {
    for (size_t i : pending)
        if (i != except) attempts.abandon(i);
    pending.clear();
}

}  // namespace

RaceOutcome race_connects(RaceAttempts& attempts, size_t count, RaceAttempts::Time deadline,
                          std::chrono::milliseconds delay) {
    RaceOutcome out;
    std::vector<size_t> pending;
    size_t next = 0;
    RaceAttempts::Time next_start = attempts.now();
    std::vector<std::pair<size_t, RaceAttempts::State>> ended;
    for (;;) {
        const RaceAttempts::Time now = attempts.now();
        if (now >= deadline) {
            abandon_all(attempts, pending);
            out.timed_out = true;
            return out;
        }
        // With nothing in flight the next attempt starts at once. Otherwise, with a 250 ms delay
        // and the first started at 0, the second starts at 250, or at 100 if the first fails then.
        if (next < count && (pending.empty() || now >= next_start)) {
            const size_t index = next++;
            switch (attempts.start(index)) {
                case RaceAttempts::State::CONNECTED:
                    abandon_all(attempts, pending);
                    out.winner = index;
                    return out;
                case RaceAttempts::State::FAILED:
                    // A failure hands on at once: no reason to wait out the delay.
                    next_start = now;
                    break;
                case RaceAttempts::State::PENDING:
                    pending.push_back(index);
                    next_start = now + delay;
                    break;
            }
            continue;
        }
        // Also reached when count is 0; the outcome then has no winner and neither flag set.
        if (pending.empty()) return out;  // every address failed
        ended.clear();
        // While addresses remain, the wait ends no later than the next start; after the last one
        // only the deadline limits it.
        if (!attempts.wait(next < count ? std::min(deadline, next_start) : deadline, ended)) {
            abandon_all(attempts, pending);
            out.broken = true;
            return out;
        }
        for (const auto& [index, state] : ended) {
            if (state == RaceAttempts::State::CONNECTED) {
                // The winner is still listed as pending here, so it is excepted or its connection
                // would be closed.
                abandon_all(attempts, pending, index);
                out.winner = index;
                return out;
            }
            if (state == RaceAttempts::State::FAILED) {
                pending.erase(std::remove(pending.begin(), pending.end(), index), pending.end());
                // Makes the next attempt due now, even while others are still pending.
                next_start = attempts.now();
            }
        }
    }
}

}  // namespace nimbrel::engine
