/*
 * Pins the URL helpers: normalize_base_url forces a server address to https, build_endpoint joins
 * a path to such a base or lets an absolute path replace it, and resolve_location follows a
 * redirect target relative to the current URL. Each of these has a table of cases run by a
 * parameterised test. The last tests cover bases without a path and the two encoders, which differ
 * in how they treat spaces and slashes.
 */
#include "api/url.h"

#include <gtest/gtest.h>

#include <optional>

namespace nimbrel::api {
namespace {

struct UrlCase {
    const char* name;
    const char* input;
    const char* expected;
};

class NormalizeBaseUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(NormalizeBaseUrl, GivesHttpsUrl) {
    EXPECT_EQ(normalize_base_url(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeBaseUrl,
    ::testing::Values(UrlCase{"scheme_relative", "//speed.example.net", "https://speed.example.net"},
                      UrlCase{"bare_host_port_path", "speed.example.net:8443/st/",
                              "https://speed.example.net:8443/st/"},
                      UrlCase{"http_upgraded", "http://speed.example.net/x?a=1", "https://speed.example.net/x?a=1"},
                      UrlCase{"https_untouched", "https://speed.example.net/", "https://speed.example.net/"},
                      UrlCase{"trimmed", "  \thttp://h.example \n", "https://h.example"},
                      UrlCase{"empty", "", "https://"}, UrlCase{"blank", "   ", "https://"},
                      // Prefix tests are exact and lower case: an upper-case scheme is just a host-like text.
                      UrlCase{"upper_case_scheme", "HTTP://h.example", "https://HTTP://h.example"},
                      UrlCase{"scheme_relative_http_like", "//http://x", "https://http://x"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndpointCase {
    const char* name;
    const char* base;
    const char* path;
    const char* expected;
};

class BuildEndpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(BuildEndpoint, JoinsOrReplaces) {
    EXPECT_EQ(build_endpoint(GetParam().base, GetParam().path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildEndpoint,
    ::testing::Values(
        EndpointCase{"one_slash_between", "https://s.example/st/", "/garbage.php", "https://s.example/st/garbage.php"},
        EndpointCase{"trailing_slashes_collapse", "s.example///", "/empty.php", "https://s.example/empty.php"},
        EndpointCase{"plain_join", "http://s.example:8080", "garbage.php", "https://s.example:8080/garbage.php"},
        EndpointCase{"scheme_relative_path", "https://a.example", "//cdn.example/dl/garbage.php",
                     "https://cdn.example/dl/garbage.php"},
        EndpointCase{"absolute_http_path", "https://a.example", "http://b.example/up.php", "https://b.example/up.php"},
        EndpointCase{"absolute_https_path", "https://a.example", " https://b.example/up.php ",
                     "https://b.example/up.php"},
        EndpointCase{"empty_path", "https://a.example/st", "", "https://a.example/st/"},
        EndpointCase{"blank_path_after_slash", "https://a.example/", "  ", "https://a.example/"},
        EndpointCase{"path_with_query_kept", "a.example", "garbage.php?ckSize=25",
                     "https://a.example/garbage.php?ckSize=25"}),
    [](const auto& info) { return std::string(info.param.name); });

// An expected nullopt means the target is refused, as for ftp and mailto.
struct LocationCase {
    const char* name;
    const char* location;
    std::optional<std::string> expected;
};

class ResolveLocation : public ::testing::TestWithParam<LocationCase> {};

// From a download URL with a query, as the engine's workers hold it.
TEST_P(ResolveLocation, ResolvesLikeABrowser) {
    EXPECT_EQ(resolve_location("https://s.example:8443/st/garbage.php?ckSize=30", GetParam().location),
              GetParam().expected);
}

// Relative targets start from the folder of the base, /st/. For "../a/./b/../c.bin" the first ..
// drops st, a is kept, the dot adds nothing, and b is dropped again by the second .., which leaves
// /a/c.bin. Extra .. segments stop at the root. A target of only a query keeps garbage.php and
// swaps the query, while an empty target gives back the base with its query. Schemes are
// recognised in capitals here, unlike in normalize_base_url.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveLocation,
    ::testing::Values(LocationCase{"absolute_path", "/files/big.bin", "https://s.example:8443/files/big.bin"},
                      LocationCase{"absolute_path_with_query", "/files/big.bin?x=1",
                                   "https://s.example:8443/files/big.bin?x=1"},
                      LocationCase{"relative_path", "big.bin", "https://s.example:8443/st/big.bin"},
                      LocationCase{"dot_segments", "../a/./b/../c.bin", "https://s.example:8443/a/c.bin"},
                      LocationCase{"above_the_root", "/../../x", "https://s.example:8443/x"},
                      LocationCase{"query_only", "?ckSize=10", "https://s.example:8443/st/garbage.php?ckSize=10"},
                      LocationCase{"fragment_dropped", "big.bin#part", "https://s.example:8443/st/big.bin"},
                      LocationCase{"empty", "", "https://s.example:8443/st/garbage.php?ckSize=30"},
                      LocationCase{"absolute_url_forced_to_https", "http://cdn.example/x", "https://cdn.example/x"},
                      LocationCase{"scheme_in_capitals", "HTTPS://cdn.example/x", "https://cdn.example/x"},
                      LocationCase{"scheme_relative", "//cdn.example/x?y", "https://cdn.example/x?y"},
                      LocationCase{"other_scheme", "ftp://cdn.example/x", std::nullopt},
                      LocationCase{"mail_scheme", "mailto:a@b.example", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share the suite name because the parameterised cases are registered under the
// prefix Cases/.
TEST(ResolveLocation, BaseWithoutPath) {
    // With no path in the base, a slash has to be put between host and file name, or the two would
    // run together as s.examplea.bin.
    EXPECT_EQ(resolve_location("https://s.example", "a.bin"), "https://s.example/a.bin");
    // The host ends at the question mark. The old query is replaced and no slash is added.
    EXPECT_EQ(resolve_location("https://s.example?q=1", "?r=2"), "https://s.example?r=2");
}

TEST(Encoding, ComponentKeepsSlashAndEncodesUtf8Bytes) {
    // Each Cyrillic letter is two UTF-8 bytes and so gives two escapes: Н is D0 9D and becomes
    // %D0%9D. The space becomes %20.
    EXPECT_EQ(encode_component("Нижний Новгород"),
              "%D0%9D%D0%B8%D0%B6%D0%BD%D0%B8%D0%B9%20%D0%9D%D0%BE%D0%B2%D0%B3%D0%BE%D1%80%D0%BE%D0%B4");
    // Besides letters and digits, the characters / ~ . - and _ pass through unescaped.
    EXPECT_EQ(encode_component("a/b c&d=e+f~g.h-i_j"), "a/b%20c%26d%3De%2Bf~g.h-i_j");
}

TEST(Encoding, FormUsesPlusForSpaceAndEncodesSlash) {
    // A real plus has to become %2B, because in form encoding a bare plus stands for a space.
    EXPECT_EQ(form_encode("k/ey va+lue&x"), "k%2Fey+va%2Blue%26x");
}

}  // namespace
}  // namespace nimbrel::api
