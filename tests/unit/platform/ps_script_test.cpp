/*
 * Checks PowerShell text that is built in C++, first the quoting of single strings and then a
 * whole update script with quoted paths in it. No script is run: the result is compared or
 * searched as text, so a change to its wording or line ends can fail here.
 */
#include "platform/ps_script.h"

#include <gtest/gtest.h>

using namespace nimbrel::platform;

// Between single quotes PowerShell expands neither $ nor the backtick, so the quote is the one
// character to escape. Two quotes become four, plus the enclosing pair: six.
TEST(PsScript, QuotesAreDoubledInsideSingleQuotes) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"", "''"},
        {R"(C:\Users\O'Neil\App Data\x.exe)", R"('C:\Users\O''Neil\App Data\x.exe')"},
        {"$(Remove-Item C:\\) `n ;", "'$(Remove-Item C:\\) `n ;'"},
        {"''", "''''''"},
        // Typographic quotes end a literal too: a name with one must not break out of it.
        {"C:\\Users\\D\u2019Arcy\u2018; Remove-Item C:\\ \u201B",
         "'C:\\Users\\D\u2019\u2019Arcy\u2018\u2018; Remove-Item C:\\ \u201B\u201B'"},
        {"\u201C double quotes stay \u201D", "'\u201C double quotes stay \u201D'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ps_quote(c.in), c.out);
}

TEST(PsScript, EmbedsPathsOnlyAsLiteralsAndRelaunchesWithTheArgument) {
    std::string s = deferred_update_script(4242, R"(C:\Program Files\Nimbrel's\NimbrelAgent.exe)",
                                           R"(C:\Temp\u p\NimbrelAgent.exe)", "--updated");
    EXPECT_EQ(s.rfind("$ErrorActionPreference = 'SilentlyContinue'", 0), 0u);
    // The line end is part of the search, so 4242 has to be the whole number and not the start of
    // a longer one.
    EXPECT_NE(s.find("$procId = 4242\r\n"), std::string::npos);
    EXPECT_NE(s.find(R"($target = 'C:\Program Files\Nimbrel''s\NimbrelAgent.exe')"), std::string::npos);
    EXPECT_NE(s.find(R"($source = 'C:\Temp\u p\NimbrelAgent.exe')"), std::string::npos);
    EXPECT_NE(s.find("$relaunchArg = '--updated'"), std::string::npos);
    EXPECT_NE(s.find("-lt 90"), std::string::npos);
    EXPECT_NE(s.find("-lt 20"), std::string::npos);
    EXPECT_NE(s.find("Copy-Item -LiteralPath $source -Destination $target -Force"), std::string::npos);
    // The download itself stays; only the script removes itself.
    EXPECT_EQ(s.find("Remove-Item -LiteralPath $source"), std::string::npos);
    EXPECT_NE(s.find("Remove-Item -LiteralPath $MyInvocation.MyCommand.Path"), std::string::npos);
    // Every path in the text is inside a quoted literal.
    EXPECT_EQ(s.find("Nimbrel's"), std::string::npos);
}
