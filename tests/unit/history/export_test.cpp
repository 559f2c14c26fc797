/*
 * Pins the text and JSON forms in which history records leave the program, and the way back from a
 * test's result JSON to a record. Small checks of times, dates and single CSV fields come first,
 * then whole CSV rows built from records, then both JSON directions. The tests share no data, but
 * the locale set in the CSV row test belongs to the whole process and has to be put back. Unset
 * optional figures run through the later tests: they must stay distinct from a measured zero.
 */
#include "history/export.h"

#include <gtest/gtest.h>

#include <clocale>

namespace nimbrel::history {
namespace {

TEST(HistoryExport, TimesAndDates) {
    EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso_time(1799119800), "2027-01-05T03:30:00Z");
    EXPECT_EQ(iso_time(951782400), "2000-02-29T00:00:00Z");
    // An empty optional means the text is rejected. Digits and dashes in the right places are not
    // enough, since 2027-02-29 has the right shape but 2027 is no leap year. "+027-01-05" has the
    // right length and dashes too, so it catches a parser that lets a number begin with a sign.
    struct Case {
        const char* text;
        std::optional<long long> at;
    } cases[] = {
        {"2000-02-29", 951782400},    {"1970-01-01", 0},
        {"2027-02-29", std::nullopt}, {"2027-13-01", std::nullopt},
        {"2027-1-05", std::nullopt},  {"2027-01-05x", std::nullopt},
        {"", std::nullopt},           {"2027/01/05", std::nullopt},
        {"+027-01-05", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_date(c.text), c.at) << c.text;
}

TEST(HistoryExport, CsvQuotesWhatNeedsIt) {
    // A comma, a quote, CR or LF forces quoting, and inner quotes are doubled: the 8 characters of
    // say "hi" become 12. Empty and non-ASCII text stays bare.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {"Москва", "Москва"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(csv_field(c.in), c.out);
}

TEST(HistoryExport, CsvRowsKeepTheirShapeAndDotsUnderACommaLocale) {
    // A locale that writes a decimal comma must not reach the figures.
    const bool comma_locale = std::setlocale(LC_ALL, "ru_RU.UTF-8") || std::setlocale(LC_ALL, "de_DE.UTF-8");
    Record r;
    r.time = 1799119800;
    r.source = "cli";
    r.outcome = "ok";
    r.server_name = "Node, \"A\"\nsecond line";
    r.download_mbps = 95.12;
    r.bytes_down = 123456789012LL;
    Record failed;
    failed.time = 1799119900;
    failed.source = "cli";
    failed.outcome = "failed";
    failed.reason = "Сервер не отвечает";
    const std::string csv = to_csv({r, failed});
    // Restored before the checks, so that neither they nor later tests run under the comma locale.
    std::setlocale(LC_ALL, "C");

    const std::string header = csv.substr(0, csv.find("\r\n"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and leaves later columns open.
    EXPECT_EQ(header.rfind("timestamp,source,outcome,server_id,server_name,server_url,server_address,ip_family,"
                           "download_mbps,upload_mbps,ping_ms,jitter_ms,latency_down_ms,latency_up_ms,",
                           0),
              0u);
    const std::string first = csv.substr(header.size() + 2);
    EXPECT_EQ(
        first.rfind("2027-01-05T03:30:00Z,cli,ok,,\"Node, \"\"A\"\"\nsecond line\",,,,95.12,,,,,,,,123456789012,", 0),
        0u)
        << first << (comma_locale ? "" : " (no comma locale installed)");
    // The CRLF at both ends pins the whole row, so an added or dropped column fails here. Unset
    // figures leave empty fields, not zeros.
    EXPECT_NE(csv.find("\r\n2027-01-05T03:31:40Z,cli,failed,,,,,,,,,,,,,,,,Сервер не отвечает,,,\r\n"),
              std::string::npos);
    // Every row ends with CRLF and nowhere else is there a bare CRLF outside quotes: three rows.
    EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");
    // The line break inside the quoted server name is a lone LF, so it adds nothing to the count.
    size_t rows = 0;
    for (size_t at = 0; (at = csv.find("\r\n", at)) != std::string::npos; at += 2)
        ++rows;
    EXPECT_EQ(rows, 3u);
}

TEST(HistoryExport, JsonHasNullsForMissingFigures) {
    Record r;
    r.time = 1799119800;
    r.source = "remote";
    r.outcome = "cancelled";
    r.upload_mbps = 1.5;
    Json j = to_json(r);
    EXPECT_EQ(j["timestamp"], "2027-01-05T03:30:00Z");
    EXPECT_TRUE(j["download_mbps"].is_null());
    EXPECT_EQ(j["upload_mbps"], 1.5);
    EXPECT_TRUE(j["monitoring_accepted"].is_null());
    EXPECT_TRUE(j["reason"].is_null());
}

TEST(HistoryExport, RecordFromTheTestCommandsJson) {
    const Json shown = Json::parse(R"({"dl": 95.12, "ul": 0.0, "ping": 3.5, "jitter": 0.4, "server_id": 12,
        "server": "Node", "server_url": "https://n.example", "timestamp": 1799119800, "version": "2.2.0",
        "upload_error": "ни один запрос не удался", "upload_error_code": "connection_refused",
        "latency_down": {"median_ms": 45.5, "p90_ms": 60.0, "probes": 5, "timeouts": 0, "rpm": 1319},
        "latency_up": {"median_ms": null, "p90_ms": null, "probes": 0, "timeouts": 0, "rpm": null},
        "ip_family": "ipv4", "server_address": "127.0.0.1", "bytes_down": 104857600, "bytes_up": 0})");
    Record r = record_from_result(shown, "cli");
    EXPECT_EQ(r.time, 1799119800);
    EXPECT_EQ(r.source, "cli");
    // The failed upload does not change the outcome; its code is kept separately.
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_EQ(r.server_id, std::optional<std::string>("12"));
    EXPECT_EQ(r.server_name, "Node");
    EXPECT_EQ(r.download_mbps, std::optional(95.12));
    // A reported 0.0 stays a value, while the null medians below become empty optionals.
    EXPECT_EQ(r.upload_mbps, std::optional(0.0));
    EXPECT_EQ(r.latency_down_ms, std::optional(45.5));
    EXPECT_EQ(r.rpm_down, std::optional(1319LL));
    EXPECT_EQ(r.latency_up_ms, std::nullopt);
    EXPECT_EQ(r.rpm_up, std::nullopt);
    EXPECT_EQ(r.server_address, "127.0.0.1");
    EXPECT_EQ(r.bytes_down, std::optional(104857600LL));
    EXPECT_EQ(r.upload_error_code, "connection_refused");
    // A numeric id was turned into text above; a textual one passes unchanged. Text in place of a
    // speed leaves the figure unset.
    EXPECT_EQ(record_from_result(Json::parse(R"({"server_id": "abc", "dl": "fast"})"), "cli").server_id,
              std::optional<std::string>("abc"));
    EXPECT_EQ(record_from_result(Json::parse(R"({"dl": "fast"})"), "cli").download_mbps, std::nullopt);
}

}  // namespace
}  // namespace nimbrel::history
