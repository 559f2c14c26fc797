/*
 * Pins how mask_secrets puts three asterisks in place of credentials, both those the caller lists
 * and those recognised by their surroundings in the text, and which names names_a_secret takes for
 * credentials. The table rows run through one parameterised test that compares the whole output,
 * so the text around a secret has to come out unchanged. Plain tests then feed inputs of a
 * megabyte and two lists of names.
 */
#include "api/secret_mask.h"

#include <gtest/gtest.h>

namespace nimbrel::api {
namespace {

struct MaskCase {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
};

class MaskSecrets : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecrets, HidesCredentials) {
    EXPECT_EQ(mask_secrets(GetParam().text, GetParam().secrets), GetParam().expected);
}

// A listed secret is also found in its encoded forms: "a b/c" matches a+b%2Fc, and "кл x" matches
// %D0%BA%D0%BB%20x. With abc and abcdef both listed, replacing abc first would leave ***def, so
// the longer one has to win. An empty secret matches nothing. In the JSON row the escaped quote
// inside the password does not end the value.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskSecrets,
    ::testing::Values(
        MaskCase{"known_secret_anywhere",
                 "failed for k3y-S3CRET in text k3y-S3CRET",
                 {"k3y-S3CRET"},
                 "failed for *** in text ***"},
        MaskCase{"form_encoded_secret",
                 "GET /api.php?action=x&q=a+b%2Fc HTTP/1.1",
                 {"a b/c"},
                 "GET /api.php?action=x&q=*** HTTP/1.1"},
        MaskCase{"percent_encoded_secret", "path /p/%D0%BA%D0%BB%20x", {"кл x"}, "path /p/***"},
        MaskCase{"longer_secret_first", "tokens abc and abcdef", {"abc", "abcdef"}, "tokens *** and ***"},
        MaskCase{"query_parameter_by_name",
                 "Failed https://h.example/api.php?action=get-servers&api_key=UNKNOWN1&x=1",
                 {},
                 "Failed https://h.example/api.php?action=get-servers&api_key=***&x=1"},
        MaskCase{"token_parameters",
                 "refresh_token=aa; access_token=bb token=cc",
                 {},
                 "refresh_token=***; access_token=*** token=***"},
        MaskCase{"bearer", "sent Authorization Bearer eyJhbGciOi.x.y now", {}, "sent Authorization Bearer *** now"},
        MaskCase{"header_lines",
                 "X-API-KEY: abc\r\nX-Agent-Token:  def\nAccept: json",
                 {},
                 "X-API-KEY: ***\r\nX-Agent-Token:  ***\nAccept: json"},
        MaskCase{"json_fields",
                 R"({"email":"a@b.c","password":"p\"w","refresh_token" : "r1","api_key":"k"})",
                 {},
                 R"({"email":"a@b.c","password":"***","refresh_token" : "***","api_key":"***"})"},
        MaskCase{"nothing_to_hide",
                 "Нет связи с сервером: Could not resolve host: nimbrel.example",
                 {""},
                 "Нет связи с сервером: Could not resolve host: nimbrel.example"},
        MaskCase{"ordinary_words_kept", "Invalid API key, token expired", {}, "Invalid API key, token expired"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel::api

namespace nimbrel::api {
namespace {

// Texts far longer than any real message, shaped to make a backtracking matcher recurse per character: the
// masking still ends, masks what it must and keeps the rest.
TEST(MaskSecrets, HandlesHugeHostileTexts) {
    // About a million characters (2^20) with no credential marker in them, so the first check
    // expects the text back untouched.
    const std::string run(1 << 20, 'a');
    EXPECT_EQ(mask_secrets(run), run);
    EXPECT_EQ(mask_secrets("api_key=" + run + "&x=1"), "api_key=***&x=1");
    // A header value ends at the line break, so the next line survives.
    EXPECT_EQ(mask_secrets("Authorization: " + run + "\nnext"), "Authorization: ***\nnext");
    EXPECT_EQ(mask_secrets("bearer " + run), "bearer ***");
    EXPECT_EQ(mask_secrets(R"({"password":")" + run + R"("})"), R"({"password":"***"})");
    // A JSON string that never ends is left as it is.
    const std::string open_value = R"({"token":")" + std::string(1 << 20, '\\');
    EXPECT_EQ(mask_secrets(open_value), open_value);
    // The 60000 underscores and "token" form one long parameter name, which is kept whole while
    // only the value after the equals sign is masked.
    const std::string names = std::string(60000, '_') + "token";
    EXPECT_EQ(mask_secrets(names + "=v"), names + "=***");
}

TEST(NamesASecret, RecognisesCredentialNames) {
    // Letter case does not matter, and a credential word may sit inside a longer name, as in
    // existing_agent_token.
    for (const char* name : {"X-API-KEY", "x-agent-token", "Authorization", "refresh_token", "password", "api_key",
                             "existing_agent_token", "client_secret"})
        EXPECT_TRUE(names_a_secret(name)) << name;
    // User-Agent shares a word with x-agent-token and still must not count.
    for (const char* name : {"Accept", "User-Agent", "email", "hostname", "command_id", "Content-Type"})
        EXPECT_FALSE(names_a_secret(name)) << name;
}

}  // namespace
}  // namespace nimbrel::api
