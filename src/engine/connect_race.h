// Connection racing over a host's addresses, as RFC 8305 describes it: attempts start one by one in the given
// order, the next ATTEMPT_DELAY after the previous one unless that one has already failed; the first attempt that
// connects wins and every other is abandoned. The attempts themselves are behind an interface, so the schedule
// is tested with a scripted clock and the sockets live in TcpSocket.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace nimbrel::engine {

class RaceAttempts {
  public:
    using Time = std::chrono::steady_clock::time_point;
    enum class State { PENDING, CONNECTED, FAILED };

    virtual ~RaceAttempts() = default;
    virtual Time now() = 0;
    // Starts attempt `index`: PENDING, or how it ended at once.
    virtual State start(size_t index) = 0;
    // Waits until `until` at most, or until a pending attempt ends; appends the attempts that ended. False when
    // the wait itself broke (or the race was shut down): the race ends without a winner.
    virtual bool wait(Time until, std::vector<std::pair<size_t, State>>& ended) = 0;
    // Closes a pending attempt that lost or was cut short.
    virtual void abandon(size_t index) = 0;
};

inline constexpr std::chrono::milliseconds ATTEMPT_DELAY{250};

struct RaceOutcome {
    std::optional<size_t> winner;
    bool timed_out = false;  // the deadline came with attempts still pending or not yet started
    bool broken = false;     // a wait broke or the race was shut down
};

RaceOutcome race_connects(RaceAttempts& attempts, size_t count, RaceAttempts::Time deadline,
                          std::chrono::milliseconds delay = ATTEMPT_DELAY);

}  // namespace nimbrel::engine
