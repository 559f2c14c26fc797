/*
 * Pins the text shown for speeds, sizes, delays and keys, the ordering of version strings, and the
 * names given to the network and the system. The formatters take JSON values, so their tables also
 * hold null and non-numeric strings, which must give a fallback text. The last two tests also ask
 * the running machine.
 */
#include "core/format.h"

#include <gtest/gtest.h>

using namespace nimbrel::core;

// The unit depends on the value before rounding: 999.96 is below 1000, so it stays in megabits and
// prints as 1000.0, while 1000 becomes 1.00 gigabits. Negative and unreadable values count as 0;
// the string 12.5 is read as a number.
TEST(Format, SpeedChoosesTheUnitBeforeRounding) {
    struct Case {
        Json in;
        const char* text;
    } cases[] = {
        {94.3, "94.3 Мбит/с"}, {999.96, "1000.0 Мбит/с"}, {1000, "1.00 Гбит/с"},   {1250, "1.25 Гбит/с"},
        {-5, "0.0 Мбит/с"},    {"abc", "0.0 Мбит/с"},     {nullptr, "0.0 Мбит/с"}, {"12.5", "12.5 Мбит/с"},
        {0.04, "0.0 Мбит/с"},  {0.05, "0.1 Мбит/с"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_speed(c.in), c.text) << c.in.dump();
    EXPECT_EQ(format_speed_parts(1000), (std::pair<std::string, std::string>{"1.00", "Гбит/с"}));
}

// 1024 * 1024 - 1 is still under the megabyte step and rounds up to 1024.0 of the smaller unit.
// Gigabytes are the last unit, so 3 * 1024 of them print as 3072.0.
TEST(Format, BytesStepByPowersOf1024UpToGigabytes) {
    const double gib = 1024.0 * 1024 * 1024;
    struct Case {
        Json in;
        const char* text;
    } cases[] = {
        {0, "0.0 Б"},
        {nullptr, "0.0 Б"},
        {"", "0.0 Б"},
        {1000, "1000.0 Б"},
        {1024, "1.0 КБ"},
        {1536, "1.5 КБ"},
        {1024 * 1024 - 1, "1024.0 КБ"},
        {3 * gib * 1024, "3072.0 ГБ"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_bytes(c.in), c.text) << c.in.dump();
}

// Values under 10 keep one decimal and larger ones none, chosen before rounding: 9.96 prints as
// 10.0 but 10 as 10. Negative or non-numeric input gives a dash.
TEST(Format, Milliseconds) {
    struct Case {
        Json in;
        const char* text;
    } cases[] = {
        {123.4, "123"}, {4.5, "4.5"}, {0, "0.0"}, {9.96, "10.0"}, {10, "10"}, {-1.0, "—"}, {"x", "—"}, {nullptr, "—"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_ms(c.in), c.text) << c.in.dump();
}

TEST(Format, MaskKey) {
    EXPECT_EQ(mask_key("   "), "");
    EXPECT_EQ(mask_key(""), "");
    // Trimmed keys of up to 12 characters are shown whole; from 13 on, the first 8 and last 4
    // remain.
    EXPECT_EQ(mask_key("abcdefghijkl"), "abcdefghijkl");
    EXPECT_EQ(mask_key("abcdefghijklm"), "abcdefgh…jklm");
    std::string forty(40, 'k');
    forty[39] = 'Z';
    EXPECT_EQ(mask_key(forty), "kkkkkkkk…kkkZ");
    EXPECT_EQ(mask_key("  abcdefghijklm \n"), "abcdefgh…jklm");
}

// Runs of digits become up to four numbers; missing ones are 0 and a fifth is dropped.
TEST(Versions, TupleAndComparison) {
    using T = std::array<uint64_t, 4>;
    EXPECT_EQ(version_tuple("2.2.0"), (T{2, 2, 0, 0}));
    EXPECT_EQ(version_tuple("2.10"), (T{2, 10, 0, 0}));
    EXPECT_EQ(version_tuple("v2.10.3-beta4"), (T{2, 10, 3, 4}));
    EXPECT_EQ(version_tuple(""), (T{0, 0, 0, 0}));
    EXPECT_EQ(version_tuple("1.2.3.4.5"), (T{1, 2, 3, 4}));
    // Only the first 32 characters count.
    EXPECT_EQ(version_tuple(std::string(31, 'x') + "7.8"), (T{7, 0, 0, 0}));

    // Versions compare number by number, so 2.10.0 is newer than 2.9.9, and 2.2.0 equals 2.2
    // because missing parts are 0.
    struct Case {
        const char *latest, *current;
        bool newer;
    } cases[] = {
        {"2.2.1", "2.2.0", true},  {"2.2.0", "2.2", false},    {"", "0", false},
        {"2.10.0", "2.9.9", true}, {"2.9.9", "2.10.0", false}, {"3", "2.99.99.99", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

// The same wlp3s0 entry gives WIFI when its second field is true and ETHERNET when it is false. An
// empty list falls back to ETHERNET.
TEST(Environment, NetworkTypeLooksOnlyAtInterfacesThatAreUp) {
    using nimbrel::platform::NetInterface;
    struct Case {
        std::vector<NetInterface> list;
        const char* type;
    } cases[] = {
        {{}, "ETHERNET"},
        {{{"eth0", true, false}, {"lo", true, false}}, "ETHERNET"},
        {{{"WLAN", true, false}}, "WIFI"},
        {{{"Беспроводная сеть", false, false}, {"Ethernet", true, false}}, "ETHERNET"},
        {{{"БЕСПРОВОДНАЯ СЕТЬ", true, false}}, "WIFI"},
        {{{"Wi-Fi 2", true, false}}, "WIFI"},
        {{{"wlp3s0", true, true}}, "WIFI"},
        {{{"wlp3s0", false, true}}, "ETHERNET"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(network_type_of(c.list), c.type);
    std::string live = detect_network_type();
    EXPECT_TRUE(live == "WIFI" || live == "ETHERNET");
}

TEST(Environment, OsCaptionNamesSystemReleaseAndMachine) {
    auto info = nimbrel::platform::os_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(os_caption(), info->system + " " + info->release + " (" + info->machine + ")");
    EXPECT_GT(now_ts(), 1700000000);
}
