/*
 * Exercises the outbox, a file of unsent reports that several processes share. A report is
 * appended, listed by `oldest`, claimed by one sender, then removed, dropped with a reason or
 * released for another try. Opening a second box on the same file plays a restart or another
 * process, while real child processes serve where a kill or true concurrency matters. Time comes
 * from the fixture's `now`, so ages and claim times move when a test says so.
 */
#include "agent/outbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "../core/temp_home.h"
#include "core/crash_log.h"
#include "core/format.h"
#include "platform/platform.h"
#include "support/read_file.h"
#include "support/small_disk.h"

using namespace nimbrel;
using Json = agent::Outbox::Json;
namespace fs = std::filesystem;
using nimbrel::test_support::slurp;

namespace {

// The timestamp doubles as the report's identity in these tests. A command_id left out is stored
// as null, not omitted.
Json report(int64_t timestamp, Json command_id = nullptr) {
    return Json{{"dl", 94.26},
                {"ul", 41.0},
                {"ping", 12.35},
                {"jitter", 1.2},
                {"timestamp", timestamp},
                {"agent_id", "7"},
                {"command_id", std::move(command_id)}};
}

// An outbox file as the program writes it, with `n` reports queued `age` seconds before `now`.
void write_box(const fs::path& path, int n, int64_t now, int64_t age) {
    // Written past the Outbox class, so a test can make files it would not keep: too many entries
    // or too old ones. Entry i carries timestamp 1000 + i.
    Json entries = Json::array();
    for (int i = 0; i < n; ++i)
        entries.push_back(Json{{"queued_at", now - age}, {"payload", report(1000 + i)}});
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a box opens it.
    std::ofstream(path) << Json{{"entries", entries}}.dump();
}

// Asks for more than the bound, so a box holding too many would be noticed. Claimed reports are
// missing here, since `oldest` leaves them out.
std::vector<int64_t> timestamps(agent::Outbox& box) {
    std::vector<int64_t> out;
    for (const auto& e : box.oldest(agent::Outbox::MAX_ENTRIES + 100))
        out.push_back(e.payload["timestamp"].get<int64_t>());
    return out;
}

class OutboxTest : public ::testing::Test {
  protected:
    fs::path file() const { return home.data_dir() / "outbox.json"; }
    std::string crash_text() const { return slurp(crash.path()); }
    // A new box reads the file afresh. It keeps a pointer to `crash` and a clock bound to this
    // fixture, so it must not outlive the test; changing `now` moves the time of boxes already
    // open too.
    std::unique_ptr<agent::Outbox> open() {
        return std::make_unique<agent::Outbox>(file(), &crash, [this] { return now; });
    }

    // Declared first because `crash` takes its path from it when the members are initialised.
    nimbrel::testing::TempHome home;
    core::CrashLog crash{home.data_dir() / "crash.log"};
    int64_t now = 1'800'000'000;
};

}  // namespace

TEST(Outbox, OnlyAnswersThatMayPassAreWorthQueueing) {
    // Both edges of the 5xx range are covered: 599 may pass, 600 may not. Of the 4xx codes, 408,
    // 425 and 429 by their meaning invite a later try, while 400 or 422 would meet the same report
    // with the same refusal.
    for (int status : {0, 404, 408, 425, 429, 500, 502, 503, 504, 599})
        EXPECT_TRUE(agent::report_may_pass(status)) << status;
    for (int status : {200, 400, 401, 403, 409, 410, 413, 422, 600})
        EXPECT_FALSE(agent::report_may_pass(status)) << status;
}

TEST_F(OutboxTest, AReportIsOnDiskBeforeItsFirstSendingAndLeftToThatSending) {
    auto box = open();
    auto first = box->append_claimed(report(1), "email:a@b.example");
    EXPECT_TRUE(first.saved);
    // `size` counts the claimed report, while `oldest` below hides it: a claim changes who may
    // send, not what is stored.
    EXPECT_EQ(open()->size(), 1u) << "another process, or the next start, finds it";
    ASSERT_TRUE(box->append(report(2)));
    auto waiting = box->oldest(10);
    ASSERT_EQ(waiting.size(), 1u) << "the outbox round must not send it a second time";
    EXPECT_EQ(waiting[0].payload, report(2));
    box->release(first.seq);
    EXPECT_EQ(box->oldest(10).size(), 2u);
}

TEST_F(OutboxTest, KeepsReportsInOrderAcrossRestartsInAPrivateFile) {
    auto box = open();
    EXPECT_EQ(box->size(), 0u);
    // Opening an empty box writes nothing; the file appears with the first append.
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(box->append(report(1, 11)));
    now += 60;
    ASSERT_TRUE(box->append(report(2, nullptr)));
    ASSERT_TRUE(box->append(report(3, "c-3"), "email:a@b.example"));
    // Index 1 of the two oldest is report 2, so the removal leaves a gap in the middle and reports
    // 1 and 3 must keep their order.
    ASSERT_TRUE(box->remove(box->oldest(2)[1].seq));
    EXPECT_FALSE(box->remove(9999));

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    box = open();
    auto entries = box->oldest(10);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].payload, report(1, 11));  // the payload exactly as queued
    EXPECT_EQ(entries[0].queued_at, 1'800'000'000);
    EXPECT_EQ(entries[1].payload, report(3, "c-3"));
    EXPECT_EQ(entries[1].queued_at, 1'800'000'060);
    EXPECT_EQ(entries[0].account, "");  // queued without a known account
    EXPECT_EQ(entries[1].account, "email:a@b.example");
    EXPECT_EQ(box->oldest(1).size(), 1u);
    // Ordinary use leaves no crash log; the file exists only once something was dropped or
    // damaged.
    EXPECT_FALSE(fs::exists(crash.path()));
}

TEST_F(OutboxTest, NeverHoldsMoreThanItsBoundDroppingTheOldestWithACrashLogLine) {
    // 499 entries and 6 more make 505, five over the bound of 500, so timestamps 1000 to 1004 go
    // and 1005 becomes the oldest.
    write_box(file(), agent::Outbox::MAX_ENTRIES - 1, now, 0);
    auto box = open();
    for (int i = 0; i < 6; ++i)
        box->append(report(5000 + i));
    EXPECT_EQ(box->size(), agent::Outbox::MAX_ENTRIES);
    auto ts = timestamps(*box);
    ASSERT_EQ(ts.size(), agent::Outbox::MAX_ENTRIES);
    EXPECT_EQ(ts.front(), 1005);  // 1000…1004 went first
    EXPECT_EQ(ts.back(), 5005);
    Json saved = Json::parse(slurp(file()));
    EXPECT_EQ(saved["entries"].size(), agent::Outbox::MAX_ENTRIES);
    const std::string log = crash_text();
    EXPECT_NE(log.find("[outbox]"), std::string::npos);
    EXPECT_NE(log.find("over the limit of 500"), std::string::npos) << log;
    EXPECT_NE(log.find("measured at 1004"), std::string::npos) << log;
    EXPECT_EQ(log.find("measured at 1005"), std::string::npos) << log;

    // A file over the bound (an older build, a hand edit) is cut down when it is read.
    write_box(file(), agent::Outbox::MAX_ENTRIES + 40, now, 0);
    EXPECT_EQ(open()->size(), agent::Outbox::MAX_ENTRIES);
    // Opening alone must write the shortened list back, or the file would stay over the bound
    // until the next append.
    EXPECT_EQ(Json::parse(slurp(file()))["entries"].size(), agent::Outbox::MAX_ENTRIES);
}

TEST_F(OutboxTest, ReportsOlderThanAWeekAreDropped) {
    write_box(file(), 3, now, agent::Outbox::MAX_AGE_SECONDS + 1);
    auto box = open();
    EXPECT_EQ(box->size(), 0u);
    EXPECT_NE(crash_text().find("older than 7 days"), std::string::npos);
    EXPECT_TRUE(Json::parse(slurp(file()))["entries"].empty());

    box->append(report(1));
    // The first report is now exactly MAX_AGE_SECONDS old, the last age that is kept; one second
    // more drops it.
    now += agent::Outbox::MAX_AGE_SECONDS;
    box->append(report(2));
    EXPECT_EQ(timestamps(*box), (std::vector<int64_t>{1, 2}));  // exactly a week is still kept
    now += 1;
    // The box has been open all along and nothing was appended, so age is checked when reading,
    // not just when loading or saving.
    EXPECT_EQ(timestamps(*box), (std::vector<int64_t>{2}));
    EXPECT_EQ(open()->size(), 1u);
    box.reset();

    // A box edited by hand or damaged out of order: an aged report behind a fresh one goes too, at once.
    const int64_t aged = now - agent::Outbox::MAX_AGE_SECONDS - 1;
    // Report 10 tests the age arithmetic: `now - INT64_MIN` does not fit in int64_t, so a plain
    // subtraction would overflow instead of yielding a great age. It has to be dropped like report
    // 8.
    std::ofstream(file(), std::ios::trunc) << Json{
        {"entries",
         {Json{{"queued_at", now}, {"payload", report(7)}}, Json{{"queued_at", aged}, {"payload", report(8)}},
          Json{{"queued_at", now}, {"payload", report(9)}},
          Json{{"queued_at", INT64_MIN},
               {"payload", report(10)}}}}}.dump();
    EXPECT_EQ(timestamps(*open()), (std::vector<int64_t>{7, 9}));
    EXPECT_EQ(Json::parse(slurp(file()))["entries"].size(), 2u);
}

TEST_F(OutboxTest, DroppingOneReportNamesItAndTheReason) {
    auto box = open();
    box->append(report(41, 5));
    box->append(report(42, 6));
    // Unlike `remove`, `drop` takes a reason and logs it with the report's time and command, so a
    // lost measurement can be traced.
    ASSERT_TRUE(box->drop(box->oldest(1)[0].seq, "refused: HTTP 400"));
    EXPECT_EQ(timestamps(*box), (std::vector<int64_t>{42}));
    const std::string log = crash_text();
    EXPECT_NE(log.find("refused: HTTP 400"), std::string::npos) << log;
    EXPECT_NE(log.find("measured at 41, command 5"), std::string::npos) << log;
}

TEST_F(OutboxTest, UnreadableFileIsMovedAsideAndTheBoxStartsEmpty) {
    // A cut-off write, plain text, two valid JSON texts of the wrong shape and an empty file:
    // parsing alone is not enough, the shape counts as well.
    const char* damaged[] = {"{\"entries\": [{\"queued_at\": 1, \"payl", "not json", "[]", "{\"entries\": 5}", ""};
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        // `now` stands still, so the next pass would use the same aside name; clearing the folder
        // also removes the crash log, whose old line would satisfy the check below.
        fs::remove_all(home.data_dir());
        fs::create_directories(home.data_dir());
        std::ofstream(file()) << text;
        auto box = open();
        EXPECT_EQ(box->size(), 0u);
        const fs::path aside = file().string() + ".corrupt-" + std::to_string(now);
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_EQ(slurp(aside), text);  // kept as it was for a look later
        EXPECT_NE(crash_text().find("moved aside to outbox.json.corrupt-"), std::string::npos);
        ASSERT_TRUE(box->append(report(1)));
        EXPECT_EQ(open()->size(), 1u);
    }
}

TEST_F(OutboxTest, UnreadableEntriesAreSkippedAndTheRestKept) {
    fs::create_directories(home.data_dir());
    // The 7 and the entry with a text payload are skipped. The last entry lacks only queued_at and
    // is kept; reading that as 0 would make it far older than a week and lose it.
    Json file_json{{"entries", Json::array({Json{{"queued_at", now}, {"payload", report(1)}}, 7,
                                            Json{{"payload", "text"}}, Json{{"payload", report(2)}}})}};
    std::ofstream(file()) << file_json.dump();
    auto box = open();
    EXPECT_EQ(timestamps(*box), (std::vector<int64_t>{1, 2}));
    EXPECT_NE(crash_text().find("skipped 2 unreadable entries"), std::string::npos);
    EXPECT_EQ(Json::parse(slurp(file()))["entries"].size(), 2u);
}

TEST_F(OutboxTest, KilledWhileWritingNeverLeavesAnUnreadableFile) {
    // A fixed seed repeats the same delays in each run, though where a kill lands still depends on
    // scheduling.
    std::mt19937 rng(20);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    fs::create_directories(home.data_dir());
    now = core::now_ts();  // the writer queues by the real clock
    for (int kills = 0; kills < 120; ++kills) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child's stdout becomes the pipe's write end and the spare descriptors are closed. If
        // exec fails, _exit leaves without running destructors or flushing buffers copied from the
        // parent.
        if (pid == 0) {
            ::dup2(ready[1], STDOUT_FILENO);
            ::close(ready[0]);
            ::close(ready[1]);
            ::execl(NBL_OUTBOX_WRITER_PATH, NBL_OUTBOX_WRITER_PATH, file().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        // The parent has closed its own write end, so a writer that dies before its first save
        // yields end of file here, not a wait without end.
        char byte = 0;
        // The writer reports its first completed save, so the kill lands among saves, not during start-up.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "after kill " << kills;
        ::close(ready[0]);
        // Up to 4 ms of further saving, so the kills fall at varying points of a save.
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        // Waiting for the child makes sure it is gone before the file is read.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // With exceptions off, a broken file gives a discarded value, and the assertion can name
        // the kill. The file is carried over between rounds, so each writer starts from what the
        // last killed one left.
        Json parsed = Json::parse(slurp(file()), nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << "after kill " << kills;
        ASSERT_TRUE(parsed["entries"].is_array()) << "after kill " << kills;
        ASSERT_FALSE(parsed["entries"].empty());
        ASSERT_LE(parsed["entries"].size(), agent::Outbox::MAX_ENTRIES);
    }
    // The stale temporary file beside it does not disturb the next start.
    auto box = open();
    EXPECT_GT(box->size(), 0u);
    EXPECT_FALSE(fs::exists(crash.path())) << crash_text();
}

TEST_F(OutboxTest, ProcessesSharingTheFileKeepEachOthersReports) {
    // Two agents of one home (the window and the headless one) each opened the file before the other wrote.
    auto window = open();
    // Both boxes loaded an empty list, so an append that wrote out only its own memory would erase
    // the other's report.
    auto headless = open();
    ASSERT_TRUE(window->append(report(1)));
    ASSERT_TRUE(headless->append(report(2)));
    ASSERT_TRUE(window->append(report(3)));
    EXPECT_EQ(timestamps(*open()), (std::vector<int64_t>{1, 2, 3}));
    // Report 1 came from the window, yet the headless box removes it: a seq means the same entry
    // in both boxes.
    ASSERT_TRUE(headless->remove(headless->oldest(1)[0].seq));
    EXPECT_EQ(timestamps(*window), (std::vector<int64_t>{2, 3})) << "a removal elsewhere is seen here";
}

TEST_F(OutboxTest, AReportIsSentByOneProcessOnly) {
    auto window = open();
    auto headless = open();
    auto first = window->append_claimed(report(1), "");
    ASSERT_TRUE(first.saved);
    EXPECT_TRUE(headless->oldest(10).empty()) << "the window's first sending is still running";
    ASSERT_TRUE(headless->append(report(2)));
    // Report 1 is hidden from its own claimer too, so the first entry is report 2, which the
    // headless box queued.
    const uint64_t second = window->oldest(10).at(0).seq;
    ASSERT_TRUE(window->claim(second));
    EXPECT_FALSE(headless->claim(second));
    EXPECT_TRUE(headless->oldest(10).empty());

    // The first sending failed: the report is free for whoever sends next.
    window->release(first.seq);
    auto free_now = headless->oldest(10);
    ASSERT_EQ(free_now.size(), 1u);
    EXPECT_EQ(free_now[0].payload, report(1));
    EXPECT_TRUE(headless->claim(first.seq));
    EXPECT_FALSE(window->claim(first.seq));

    // A sender that died keeps its claims only so long.
    now += agent::Outbox::CLAIM_SECONDS + 1;
    auto restarted = open();
    EXPECT_EQ(timestamps(*restarted), (std::vector<int64_t>{1, 2}));
}

TEST_F(OutboxTest, ConcurrentProcessesLoseNoReport) {
    fs::create_directories(home.data_dir());
    now = core::now_ts();  // the writers queue by the real clock
    // Three writers make 180 reports, well below the bound of 500, so a missing one cannot have
    // been dropped for room. Their numbers start at 0, 1000 and 2000 and do not overlap.
    constexpr int PER_WRITER = 60;
    std::vector<pid_t> writers;
    std::vector<int> gates;
    for (int w = 0; w < 3; ++w) {
        // Becomes the writer's stdin and holds it back. Later children inherit the write ends of
        // earlier gates, so closing a gate would not reliably signal end of file; a byte is
        // written instead.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(gate[0], STDIN_FILENO);
            ::close(gate[0]);
            ::close(gate[1]);
            const std::string count = std::to_string(PER_WRITER), first = std::to_string(w * 1000);
            ::execl(NBL_OUTBOX_WRITER_PATH, NBL_OUTBOX_WRITER_PATH, file().c_str(), count.c_str(), first.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(gate[0]);
        writers.push_back(pid);
        gates.push_back(gate[1]);
    }
    for (int gate : gates) {  // all start together
        ASSERT_EQ(::write(gate, "g", 1), 1);
        ::close(gate);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A failed exec shows up here as exit code 127, not as mysteriously missing reports.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    auto ts = timestamps(*open());
    // The order in which the writers got their turns is not fixed, so only the set is compared; a
    // lost or doubled report still makes the vectors differ.
    std::sort(ts.begin(), ts.end());
    std::vector<int64_t> expected;
    for (int w = 0; w < 3; ++w)
        for (int i = 0; i < PER_WRITER; ++i)
            expected.push_back(w * 1000 + i);
    EXPECT_EQ(ts, expected);
    EXPECT_TRUE(fs::exists(file().string() + ".lock"));
}

TEST_F(OutboxTest, AClaimThatIsNotOnDiskIsNoClaim) {
    auto box = open();
    ASSERT_TRUE(box->append(report(1)));
    const uint64_t seq = box->oldest(1).at(0).seq;
    {
        // Another process holds the file past the wait: the claim would be this process's secret.
        auto held = platform::FileLock::acquire(file().string() + ".lock", std::chrono::milliseconds(0));
        // The other process is played from within this one, so the lock has to conflict between
        // two acquisitions in a single process.
        ASSERT_TRUE(held);
        EXPECT_FALSE(box->claim(seq));
    }
    auto other = open();
    EXPECT_TRUE(other->claim(seq)) << "the refused claim must not linger";
    // The box that was refused earlier gets no second chance once another holds the claim.
    EXPECT_FALSE(box->claim(seq));
}

TEST_F(OutboxTest, AClaimThatCannotBeSavedIsNoClaim) {
    // Declared before the boxes, so they are destroyed before the disk is unmounted.
    test_support::SmallDisk disk(home.root() / "small");
    if (!disk.error.empty()) GTEST_SKIP() << "full-disk case skipped: " << disk.error;
    const fs::path path = home.root() / "small" / "outbox.json";
    agent::Outbox box(path, &crash, [this] { return now; });
    agent::Outbox other(path, &crash, [this] { return now; });
    ASSERT_TRUE(box.append(report(1)));
    const uint64_t shared = box.oldest(1).at(0).seq;
    disk.fill();

    // The claim needs a write and the disk is full. Had it been granted in memory alone, both
    // processes could send the report.
    EXPECT_FALSE(box.claim(shared));
    ASSERT_EQ(other.oldest(10).size(), 1u) << "the other process still sees it free";
    // A report no save has written is known here alone: sending it can clash with no one.
    EXPECT_FALSE(box.append(report(2)));
    // 0 means not found here; the report is told apart by its seq, as the failed append returned
    // none.
    uint64_t unsaved = 0;
    for (const auto& e : box.oldest(10))
        if (e.seq != shared) unsaved = e.seq;
    ASSERT_NE(unsaved, 0u);
    EXPECT_TRUE(box.claim(unsaved));

    disk.free();
    // The earlier failure left no trace: with room again the same claim succeeds, and this time
    // the other box sees it.
    EXPECT_TRUE(box.claim(shared));
    EXPECT_FALSE(other.claim(shared));
}

TEST_F(OutboxTest, AClaimEndsWithTheProcessThatMadeIt) {
    auto box = open();
    ASSERT_TRUE(box->append(report(1)));
    const uint64_t seq = box->oldest(1).at(0).seq;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t sender = ::fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
        // An agent sending the report when it is killed (the service unreachable, then a crash or a power cut).
        ::close(ready[0]);
        // Made after the fork, so the child claims as a sender of its own and not through the
        // `box` it inherited.
        agent::Outbox mine(file(), nullptr, [this] { return now; });
        const char claimed = mine.claim(seq) ? 'c' : 'n';
        (void)!::write(ready[1], &claimed, 1);
        // Holds the claim until the kill and keeps the child from running on into the parent's
        // part of the test.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char claimed = 0;
    ASSERT_EQ(::read(ready[0], &claimed, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(claimed, 'c');
    EXPECT_TRUE(open()->oldest(10).empty()) << "a living sender keeps its claim";

    // SIGKILL cannot be caught, so the sender has no chance to release its claim.
    ASSERT_EQ(::kill(sender, SIGKILL), 0);
    int status = 0;
    // The sender must be fully gone before the next open, which has to find its claim ownerless.
    ASSERT_EQ(::waitpid(sender, &status, 0), sender);
    auto restarted = open();  // the clock has not moved: no claim time ran out
    EXPECT_EQ(timestamps(*restarted), (std::vector<int64_t>{1}));
    EXPECT_TRUE(restarted->claim(seq));
    EXPECT_FALSE(box->claim(seq)) << "sent by one process only";
    // The living two are `box` and `restarted`; the box opened briefly to look at the claim is
    // already destroyed and must leave no file either.
    std::vector<std::string> senders;
    for (const auto& entry : fs::directory_iterator(home.data_dir()))
        if (entry.path().filename().string().rfind("outbox.json.sender-", 0) == 0)
            senders.push_back(entry.path().filename().string());
    EXPECT_EQ(senders.size(), 2u) << "the dead sender's lock file is cleared, the living two keep theirs";
}
