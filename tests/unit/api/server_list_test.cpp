/*
 * Checks that normalize_servers turns a raw JSON list into uniform server records: https base
 * address, text fields with defaults, junk entries dropped and duplicates merged. Each table row
 * pairs raw JSON with the records expected from it, which the record helper builds in full. The
 * parameterised test compares the count first, then each record by value and by the order of its
 * fields.
 */
#include "api/server_list.h"

#include <gtest/gtest.h>

namespace nimbrel::api {
namespace {

// Builds a complete expected record. The default arguments are the values a record gets when the
// raw entry leaves those fields out, so a row spells out only what differs. The id is Json because
// it is passed through with its type: a number, a string or null. Ping and jitter start at -1.0 in
// each record.
Json record(Json id, const std::string& name, const std::string& server, const std::string& dl = "garbage.php",
            const std::string& ul = "empty.php", const std::string& ping = "empty.php", const std::string& sponsor = "",
            const std::string& sponsor_url = "") {
    return Json{{"id", id},     {"name", name},     {"server", server},   {"dl_url", dl},
                {"ul_url", ul}, {"ping_url", ping}, {"sponsor", sponsor}, {"sponsor_url", sponsor_url},
                {"ping", -1.0}, {"jitter", -1.0}};
}

struct ServersCase {
    const char* name;
    Json raw;
    std::vector<Json> expected;
};

class NormalizeServers : public ::testing::TestWithParam<ServersCase> {};

TEST_P(NormalizeServers, BuildsRecords) {
    auto got = normalize_servers(GetParam().raw);
    // Stops the test on a size mismatch, because the loop below uses positions in got to index
    // expected. The dump shows what was produced instead.
    ASSERT_EQ(got.size(), GetParam().expected.size()) << Json(got).dump(2);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], GetParam().expected[i]) << "record " << i;
        // Field order is part of the record: it is what lands in events and files.
        std::vector<std::string> keys;
        for (auto& [k, v] : got[i].items())
            keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "server", "dl_url", "ul_url", "ping_url", "sponsor",
                                                  "sponsor_url", "ping", "jitter"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeServers,
    ::testing::Values(
        ServersCase{"full_entry",
                    Json::parse(R"([{"id": 7, "name": "Москва", "server_url": "http://msk.example/st",
                        "dl_url": "dl.bin", "ul_url": "up", "ping_url": "p", "sponsor_name": "ISP",
                        "sponsor_url": "https://isp.example", "extra": 1}])"),
                    {record(7, "Москва", "https://msk.example/st", "dl.bin", "up", "p", "ISP", "https://isp.example")}},
        ServersCase{"defaults_for_empty_values",
                    Json::parse(R"([{"server_url": "s.example", "name": "", "dl_url": null, "ul_url": false,
                        "ping_url": 0, "sponsor_name": ""}])"),
                    {record(nullptr, "Сервер", "https://s.example")}},
        ServersCase{"http_and_https_twins_merge",
                    Json::parse(R"([{"id": 1, "name": "A", "server_url": "http://a.example"},
                                    {"id": 2, "name": "A", "server_url": "https://a.example"}])"),
                    {record(1, "A", "https://a.example")}},
        ServersCase{"same_base_other_name_kept",
                    Json::parse(R"([{"id": 1, "name": "A", "server_url": "a.example"},
                                    {"id": 2, "name": "B", "server_url": "//a.example"}])"),
                    {record(1, "A", "https://a.example"), record(2, "B", "https://a.example")}},
        ServersCase{"host_used_without_server_url_and_junk_dropped",
                    Json::parse(R"([5, "x", null, {"name": "none"}, {"server_url": "", "host": "  "},
                                    {"id": "h1", "host": " h.example:8080 ", "server_url": ""},
                                    {"id": 3, "name": "n", "server_url": "  ", "host": "ignored.example"}])"),
                    {record("h1", "Сервер", "https://h.example:8080")}},
        ServersCase{"records_naming_no_host_dropped",
                    Json::parse(R"([{"server_url": "http://"}, {"host": "https://"}, {"server_url": "//"},
                                    {"server_url": "https:///speed"}, {"server_url": "http://?x=1"},
                                    {"id": 9, "server_url": "ok.example"}])"),
                    {record(9, "Сервер", "https://ok.example")}},
        ServersCase{"numbers_become_text",
                    Json::parse(R"([{"id": 0, "name": 42, "server_url": "n.example", "dl_url": 1.5}])"),
                    {record(0, "42", "https://n.example", "1.5")}},
        ServersCase{"not_a_list", Json::parse(R"({"servers": []})"), {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel::api
