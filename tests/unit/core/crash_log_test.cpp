/*
 * Checks the crash log by the text it leaves on disk, and the naming of exceptions by the returned
 * string. The plain test writes entries into a temporary folder and matches the whole file against
 * one pattern. The termination test does its writing in a forked child that dies, and the parent
 * then reads what the child left, so the entry has to be on disk before the process ends.
 */
#include "core/crash_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/read_file.h"
#include "temp_home.h"

using nimbrel::core::CrashLog;

TEST(CrashLog, AppendsEntriesInTheirFormatAndNeverThrows) {
    nimbrel::testing::TempHome home;
    CrashLog log(home.root() / "crash.log");
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        log.log_error("handle:tick", nimbrel::core::describe_current_exception());
    }
    log.log_error("poll_ui", "no trailing break");
    log.log_fatal("fatal thing\n");

    const std::string text = nimbrel::test_support::slurp(home.root() / "crash.log");
    const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
    // regex_match must cover the whole file, so order and blank lines count. An error entry is
    // time, bracketed label, text and an empty line; a fatal one has no label, and its text, which
    // already ends in a newline, gets no second one.
    std::regex expected(ts + R"( \[handle:tick\]\n.*runtime_error.*: boom\n\n)" + ts +
                        R"( \[poll_ui\]\nno trailing break\n\n)" + ts + R"(\nfatal thing\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;

    // The parent folder does not exist here; whatever becomes of the entry, no exception may reach
    // the caller.
    CrashLog nowhere(home.root() / "missing-folder" / "crash.log");
    EXPECT_NO_THROW(nowhere.log_error("x", "y"));
}

// Windows runs a death test's child from the start of the test, in a temporary folder of its own.
#if !defined(_WIN32)
// What ends the process through std::terminate leaves a top-level entry naming the failure before the abort.
TEST(CrashLogDeathTest, TerminationsAreLoggedBeforeTheProcessEnds) {
    // Forked, not re-run: the child must write to this run's temporary folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        void (*end)();
        const char* logged;
    };
    const Case cases[] = {
        {"failure escaping a noexcept function",
         [] {
             [](int n) noexcept {
                 if (n > 0) throw std::runtime_error("escaped");
             }(1);
         },
         "terminate: std::runtime_error: escaped"},
        {"running thread's object destroyed",
         [] {
             std::thread t([] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
             // Destroying a joinable std::thread calls std::terminate with no exception current,
             // hence the expected text.
             t.~thread();
         },
         "terminate: no failure in flight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nimbrel::testing::TempHome home;
        const auto path = home.root() / "crash.log";
        // The handler is installed in the child alone. Termination skips destructors there, so the
        // child's copy of home does not delete the log before the parent reads it.
        EXPECT_DEATH(
            {
                nimbrel::core::log_terminations(path);
                c.end();
            },
            "");
        EXPECT_NE(nimbrel::test_support::slurp(path).find(c.logged), std::string::npos)
            << nimbrel::test_support::slurp(path);
    }
}
#endif

namespace nimbrel::testing {
// Sits in a named namespace because the qualified name is part of the expected text.
struct PortFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace nimbrel::testing

TEST(DescribeException, NamesTheKindAsWrittenInTheSource) {
    EXPECT_EQ(nimbrel::core::describe_exception(std::runtime_error("boom")), "std::runtime_error: boom");
    EXPECT_EQ(nimbrel::core::describe_exception(std::out_of_range("far")), "std::out_of_range: far");
    EXPECT_EQ(nimbrel::core::describe_exception(nimbrel::testing::PortFailure("busy")),
              "nimbrel::testing::PortFailure: busy");
}
