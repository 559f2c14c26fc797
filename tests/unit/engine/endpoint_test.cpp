/*
 * Checks how a server entry and a phase become a URL, and how that URL becomes the host, port and
 * request head. The table tests use EXPECT with the input streamed in, so a wrong row is named and
 * the later rows still run. Heads are matched from first to last byte, so a header added, dropped
 * or moved fails. The nocache value changes from call to call, so only its shape and spread are
 * checked.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "engine/request_heads.h"
#include "engine/speed_test_engine.h"
#include "engine/url.h"

using nimbrel::engine::Json;
using nimbrel::engine::SpeedTestEngine;
using nimbrel::engine::Url;

// The size goes on garbage.php in the download phase: after ? when there is no query, after & when
// x=1 is already there. An existing CKSIZE=5 counts despite its capitals and keeps its value. An
// absolute dl_url replaces the server's host, and its http turns into https.
TEST(Endpoint, DownloadUrlsGainCkSizeOnlyWhenTheyNeedIt) {
    struct Case {
        // Without dl_url or ul_url the path falls back to garbage.php or empty.php.
        Json server;
        std::string phase;
        std::string url;
    } cases[] = {
        {{{"server", "https://a.example"}}, "download", "https://a.example/garbage.php?ckSize=30"},
        {{{"server", "https://a.example/"}, {"dl_url", "/garbage.php?x=1"}},
         "download",
         "https://a.example/garbage.php?x=1&ckSize=30"},
        {{{"server", "https://a.example"}, {"dl_url", "garbage.php?CKSIZE=5"}},
         "download",
         "https://a.example/garbage.php?CKSIZE=5"},
        {{{"server", "https://a.example"}, {"dl_url", "files/big.bin"}}, "download", "https://a.example/files/big.bin"},
        {{{"server", "a.example:8443"}, {"dl_url", "http://cdn.example/garbage.php"}},
         "download",
         "https://cdn.example/garbage.php?ckSize=30"},
        {{{"server", "https://a.example"}}, "upload", "https://a.example/empty.php"},
        {{{"server", "https://a.example"}, {"ul_url", "garbage.php"}}, "upload", "https://a.example/garbage.php"},
        {{{"server", ""}}, "download", "https:/garbage.php?ckSize=30"},
    };
    SpeedTestEngine engine;
    for (const auto& c : cases)
        EXPECT_EQ(engine._endpoint(c.server, c.phase), c.url) << c.server.dump();
}

TEST(Endpoint, HostPortLowersTheHostAndDefaultsThePort) {
    struct Case {
        std::string url;
        // Empty when the URL has no host or its port is unusable: 99999 is above 65535 and x1 is
        // not a number. IPv6 hosts come without their brackets.
        std::string host;
        int port;
        std::string scheme;
    } cases[] = {
        {"https://Speed.EXAMPLE.com/garbage.php", "speed.example.com", 443, "https"},
        {"https://speed.example.com:8443/x?y=1", "speed.example.com", 8443, "https"},
        {"http://speed.example.com", "speed.example.com", 80, "http"},
        {"HTTPS://user:pw@h.example:9/", "h.example", 9, "https"},
        {"https://[2001:DB8::1]:8080/x", "2001:db8::1", 8080, "https"},
        {"https://[::1]/", "::1", 443, "https"},
        {"https:/garbage.php?ckSize=30", "", 443, "https"},
        {"https://", "", 443, "https"},
        {"https://h.example:99999/", "", 0, "https"},
        {"https://h.example:x1/", "", 0, "https"},
    };
    for (const auto& c : cases) {
        auto [host, port, scheme] = SpeedTestEngine::_host_port(c.url);
        EXPECT_EQ(host, c.host) << c.url;
        // With no host there is nothing to connect to, so the port is left unchecked; the scheme
        // must be right even then.
        if (!c.host.empty()) EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(scheme, c.scheme) << c.url;
    }
}

TEST(RequestHeads, DownloadHeadCarriesExactlyTheProtocolHeadersInOrder) {
    std::string head = nimbrel::engine::download_head(Url::parse("https://H.example:8443/garbage.php?ckSize=30"));
    std::smatch m;
    // std::regex_match needs the whole head to fit, including the blank line that ends it. Port
    // 8443 stays in Host because it is not the https default, and nocache joins the existing query
    // with &.
    ASSERT_TRUE(
        std::regex_match(head, m,
                         std::regex("GET /garbage\\.php\\?ckSize=30&nocache=(\\d{13})_(0\\.\\d{6}) HTTP/1\\.1\r\n"
                                    "Host: h\\.example:8443\r\n"
                                    "User-Agent: Nimbrel-Windows/2\\.2\\.0\r\n"
                                    "Accept-Encoding: identity\r\n"
                                    "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
                                    "Pragma: no-cache\r\n"
                                    "Expires: 0\r\n"
                                    "Connection: keep-alive\r\n\r\n")))
        << head;
}

TEST(RequestHeads, UploadAndPingHeads) {
    // Port 443 is implied by https, so Host carries no port here. The size passed in must come
    // back as Content-Length.
    std::string up = nimbrel::engine::upload_head(Url::parse("https://h.example/empty.php"), 2097152);
    EXPECT_TRUE(std::regex_match(up, std::regex("POST /empty\\.php\\?nocache=\\d{13}_0\\.\\d{6} HTTP/1\\.1\r\n"
                                                "Host: h\\.example\r\n"
                                                "Content-Type: application/octet-stream\r\n"
                                                "Content-Length: 2097152\r\n"
                                                "User-Agent: Nimbrel-Windows/2\\.2\\.0\r\n"
                                                "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
                                                "Pragma: no-cache\r\n"
                                                "Connection: keep-alive\r\n\r\n")))
        << up;
    // The time is a parameter, so this head can be compared as a plain string. A URL without a
    // path asks for /, and the IPv6 host keeps its brackets in Host.
    std::string ping = nimbrel::engine::ping_head(Url::parse("http://[::1]:8080"), 1700000000.25);
    EXPECT_EQ(ping,
              "GET /?r=1700000000.250000 HTTP/1.1\r\nHost: [::1]:8080\r\nUser-Agent: Nimbrel-Windows/2.2.0\r\n"
              "Connection: close\r\n\r\n");
}

TEST(RequestHeads, TargetsKeepTheRequestLineWhole) {
    // A redirect's Location may carry bytes that a request line cannot: they go percent-encoded, the rest as written.
    const struct {
        const char* url;
        // An existing %20 stays as it is rather than becoming %2520. Each Cyrillic letter is two
        // bytes in UTF-8, so six letters give twelve escapes.
        const char* target;
    } cases[] = {
        {"https://h.example/a b/c%20d?q=1 2", "/a%20b/c%20d?q=1%202"},
        {"https://h.example/данные", "/%D0%B4%D0%B0%D0%BD%D0%BD%D1%8B%D0%B5"},
        {"https://h.example/x\ty\x7F", "/x%09y%7F"},
        {"https://h.example/plain/path.php?a=b&c=%2F", "/plain/path.php?a=b&c=%2F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Url::parse(c.url).target(), c.target) << c.url;
}

TEST(RequestHeads, EveryRequestGetsItsOwnNocache) {
    // Requests of one millisecond differ only in six random decimals, so two of 200 may meet by chance (about
    // 2 % of runs); a value that is not drawn afresh would repeat every time.
    std::set<std::string> seen;
    const std::regex shape(R"(\d{13,}_0\.\d{6})");
    for (int i = 0; i < 200; ++i) {
        const std::string value = nimbrel::engine::nocache_value();
        EXPECT_TRUE(std::regex_match(value, shape)) << value;
        seen.insert(value);
    }
    // Five repeats are tolerated; a constant value would leave a set of size 1.
    EXPECT_GE(seen.size(), 195u);
}
