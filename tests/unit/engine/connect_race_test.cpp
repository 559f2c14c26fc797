// The racing schedule on a scripted clock: when each attempt starts, which one wins, what is abandoned.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/connect_race.h"

namespace {

using nimbrel::engine::race_connects;
using nimbrel::engine::RaceAttempts;
using nimbrel::engine::RaceOutcome;
using std::chrono::milliseconds;

// How one address answers, counted from its attempt's start: at once (in the call that starts it), after `ms`,
// or never.
struct Answer {
    enum Kind { CONNECTS, FAILS, SILENT } kind;
    int ms = 0;
};

// Stands in for the sockets of a race with a clock that moves only inside wait, so every start and
// end time is exact. starts and abandoned record what the race asked for. An attempt that does not
// end within start stays in pending_ until wait reports it or abandon drops it.
class ScriptedAttempts : public RaceAttempts {
  public:
    explicit ScriptedAttempts(std::vector<Answer> script) : script_(std::move(script)) {}

    Time now() override { return t_; }

    State start(size_t index) override {
        starts.push_back(ms_since_start());
        const Answer& a = script_[index];
        // A zero delay is answered in the call itself; such an attempt never enters pending_, so
        // wait cannot report it a second time.
        if (a.kind != Answer::SILENT && a.ms == 0) return a.kind == Answer::CONNECTS ? State::CONNECTED : State::FAILED;
        // A silent attempt gets no entry in due_, which is how wait knows that it never ends.
        if (a.kind != Answer::SILENT) due_[index] = t_ + milliseconds(a.ms);
        pending_.push_back(index);
        return State::PENDING;
    }

    bool wait(Time until, std::vector<std::pair<size_t, State>>& ended) override {
        EXPECT_FALSE(pending_.empty()) << "a wait with nothing pending";
        // The clock jumps to the earliest pending answer that falls by until, or to until itself
        // when there is none. With an answer due at 400 and until at 500 it stops at 400.
        std::optional<Time> first;
        // count comes first because due_[i] would insert a zero time for a silent attempt and make
        // it look due at the start.
        for (size_t i : pending_)
            if (due_.count(i) && due_[i] <= until && (!first || due_[i] < *first)) first = due_[i];
        t_ = first ? *first : until;
        // Loops over a copy, since entries are erased on the way. Attempts due at the same moment
        // are all reported in one call.
        for (size_t i : std::vector<size_t>(pending_)) {
            if (!due_.count(i) || due_[i] != t_) continue;
            ended.emplace_back(i, script_[i].kind == Answer::CONNECTS ? State::CONNECTED : State::FAILED);
            pending_.erase(std::find(pending_.begin(), pending_.end(), i));
        }
        return true;
    }

    void abandon(size_t index) override {
        abandoned.push_back(index);
        pending_.erase(std::remove(pending_.begin(), pending_.end(), index), pending_.end());
    }

    // The clock starts at Time(), so the tests give their deadlines as Time() plus milliseconds.
    int ms_since_start() const {
        return static_cast<int>(std::chrono::duration_cast<milliseconds>(t_ - Time()).count());
    }

    std::vector<int> starts;  // ms from the race's start
    std::vector<size_t> abandoned;

  private:
    std::vector<Answer> script_;
    Time t_{};
    std::map<size_t, Time> due_;
    std::vector<size_t> pending_;
};

// With a 250 ms delay, the last case runs so: the first attempt starts at 0 and the second at 250.
// The first fails at 400, which starts the third at once instead of at 500. The second, due 300 ms
// after its own start, connects at 550, so the third is abandoned.
TEST(ConnectRace, AttemptsFollowTheDelayAndTheFirstToConnectWins) {
    const Answer silent{Answer::SILENT};
    struct Case {
        const char* name;
        std::vector<Answer> script;
        int deadline_ms;
        std::vector<int> starts;
        std::optional<size_t> winner;
        // The clock when the race ended, also filled in when nobody won: 600 at the deadline, 20
        // after the last refusal.
        int won_at_ms;
        bool timed_out;
        std::vector<size_t> abandoned;
    } cases[] = {
        {"a black hole first: the next address 250 ms later",
         {silent, {Answer::CONNECTS, 10}},
         6000,
         {0, 250},
         1,
         260,
         false,
         {0}},
        {"a refusal hands on at once", {{Answer::FAILS, 0}, {Answer::CONNECTS, 5}}, 6000, {0, 0}, 1, 5, false, {}},
        {"a failure while pending hands on early",
         {{Answer::FAILS, 100}, {Answer::CONNECTS, 5}},
         6000,
         {0, 100},
         1,
         105,
         false,
         {}},
        {"the slower start still wins when it answers first",
         {{Answer::CONNECTS, 300}, {Answer::CONNECTS, 100}},
         6000,
         {0, 250},
         0,
         300,
         false,
         {1}},
        {"a quick first address starts nothing else",
         {{Answer::CONNECTS, 30}, {Answer::CONNECTS, 1}},
         6000,
         {0},
         0,
         30,
         false,
         {}},
        {"connected at once", {{Answer::CONNECTS, 0}, silent}, 6000, {0}, 0, 0, false, {}},
        {"nothing answers: one start per delay until the deadline",
         {silent, silent, silent, silent},
         600,
         {0, 250, 500},
         std::nullopt,
         600,
         true,
         {0, 1, 2}},
        {"everything refused", {{Answer::FAILS, 0}, {Answer::FAILS, 20}}, 6000, {0, 0}, std::nullopt, 20, false, {}},
        {"a late failure of the first leaves the second running",
         {{Answer::FAILS, 400}, {Answer::CONNECTS, 300}, silent},
         6000,
         {0, 250, 400},
         1,
         550,
         false,
         {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAttempts attempts(c.script);
        RaceOutcome out = race_connects(attempts, c.script.size(), RaceAttempts::Time() + milliseconds(c.deadline_ms),
                                        milliseconds(250));
        EXPECT_EQ(attempts.starts, c.starts);
        EXPECT_EQ(out.winner, c.winner);
        EXPECT_EQ(attempts.ms_since_start(), c.won_at_ms);
        EXPECT_EQ(out.timed_out, c.timed_out);
        EXPECT_FALSE(out.broken);
        std::vector<size_t> abandoned = attempts.abandoned;
        // The order of abandoning is left open; only the set counts.
        std::sort(abandoned.begin(), abandoned.end());
        EXPECT_EQ(abandoned, c.abandoned);
    }
}

TEST(ConnectRace, ABrokenWaitEndsTheRaceAndAbandonsWhatIsPending) {
    class Broken : public ScriptedAttempts {
      public:
        using ScriptedAttempts::ScriptedAttempts;
        // Reports nothing and leaves the clock alone, so the second attempt's turn never comes: it
        // is neither started nor abandoned.
        bool wait(Time, std::vector<std::pair<size_t, State>>&) override { return false; }
    } attempts({{Answer::SILENT}, {Answer::SILENT}});
    RaceOutcome out = race_connects(attempts, 2, RaceAttempts::Time() + milliseconds(6000));
    EXPECT_TRUE(out.broken);
    EXPECT_FALSE(out.winner.has_value());
    EXPECT_EQ(attempts.starts, std::vector<int>{0});
    EXPECT_EQ(attempts.abandoned, std::vector<size_t>{0});
}

}  // namespace
