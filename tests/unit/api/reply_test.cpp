/*
 * Checks how a server's status and body become a Reply whose body can be used and dumped whatever
 * arrived. The table runs single answers through reply_from_answer, covering the wrapping,
 * cutting, repair and masking of text. The later tests push on the limits: nesting depth, where
 * parse_answer is also checked directly, and very long error texts.
 */
#include "api/reply.h"

#include <gtest/gtest.h>

namespace nimbrel::api {
namespace {

struct AnswerCase {
    const char* name;
    int status;
    std::string body;
    // Strings the caller knows to be sensitive; wherever the answer echoes one, the reply must
    // show *** instead.
    std::vector<std::string> secrets;
    Json expected;
};

class ReplyFromAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ReplyFromAnswer, BuildsTheReplyPair) {
    const auto& c = GetParam();
    Reply r = reply_from_answer(c.status, c.body, c.secrets);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.expected);
    // dump() throws on text that is not valid UTF-8, so this catches a cut through the middle of a
    // character or an unrepaired byte.
    EXPECT_NO_THROW(r.body.dump());
}

// 426 characters in all, so the cut at 300 falls inside the run of x.
const std::string kLongPage = "<html><body>" + std::string(400, 'x') + "</body></html>";
// 350 two-byte letters: the cut counts characters, not bytes.
std::string cyrillic(size_t n) {
    // At two bytes a letter, 300 letters take 600 bytes; a cut by bytes would keep only 150 of
    // them.
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += "ж";
    return s;
}

// A JSON object is kept as it is, other JSON goes under "data", and text that is not JSON goes
// under "error". In secret_at_the_cut, 295 dots and a 12-character secret make 307 characters:
// cutting first would leave "SECRE" at the end, where no search for the whole secret finds it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyFromAnswer,
    ::testing::Values(
        AnswerCase{"object", 200, R"({"a":1,"b":[2]})", {}, Json{{"a", 1}, {"b", {2}}}},
        AnswerCase{"array", 200, "[1,2]", {}, Json{{"data", {1, 2}}}},
        AnswerCase{"string", 201, R"("ok")", {}, Json{{"data", "ok"}}},
        AnswerCase{"empty", 204, "", {}, Json{{"error", "HTTP 204"}}},
        AnswerCase{"long_page_cut", 502, kLongPage, {}, Json{{"error", kLongPage.substr(0, 300)}}},
        AnswerCase{"cut_by_characters", 500, cyrillic(350), {}, Json{{"error", cyrillic(300)}}},
        AnswerCase{"broken_utf8_repaired", 500, "bad \xC3 byte", {}, Json{{"error", "bad \xEF\xBF\xBD byte"}}},
        AnswerCase{"echoed_secret_masked",
                   400,
                   "<p>denied for KEY-777</p>",
                   {"KEY-777"},
                   Json{{"error", "<p>denied for ***</p>"}}},
        // A secret straddling the 300th character is masked whole before the cut, leaving no prefix of it.
        AnswerCase{"secret_at_the_cut",
                   400,
                   std::string(295, '.') + "SECRET-TOKEN",
                   {"SECRET-TOKEN"},
                   Json{{"error", std::string(295, '.') + "***"}}},
        AnswerCase{"error_field_masked",
                   401,
                   R"({"error":"token abc123 expired","code":7})",
                   {"abc123"},
                   Json{{"error", "token *** expired"}, {"code", 7}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A depth of 3 with square brackets gives [[[1]]].
std::string nested(size_t depth, char open, char close, const std::string& inner = "1") {
    return std::string(depth, open) + inner + std::string(depth, close);
}

// Deep nesting anywhere in an answer makes it malformed: nothing recursive may ever walk such a value.
TEST(ReplyFromAnswer, NestingBeyondTheLimitIsAMalformedAnswer) {
    const std::string deep_array = nested(100000, '[', ']');
    std::string deep_object;
    for (int i = 0; i < 100000; ++i)
        deep_object += R"({"a":)";
    deep_object += "1" + std::string(100000, '}');
    // The deep value stands alone, under "error", beside an ordinary field and inside a list, so
    // checking only the outermost value would not be enough.
    for (const std::string& body :
         {deep_array, deep_object, R"({"error":)" + deep_array + "}", R"({"name":"t","user":)" + deep_object + "}",
          R"({"servers":[)" + deep_array + "]}"}) {
        Reply r = reply_from_answer(200, body);
        ASSERT_EQ(r.body.size(), 1u);
        // The answer is treated like any non-JSON text: its first 300 characters become the error,
        // even where the body had an "error" field of its own.
        EXPECT_EQ(r.body["error"], body.substr(0, 300));
        EXPECT_TRUE(parse_answer(body).is_discarded());
    }
}

TEST(ReplyFromAnswer, NestingUpToTheLimitIsKept) {
    // The limit is inclusive: exactly MAX_JSON_DEPTH levels parse, one more does not.
    EXPECT_FALSE(parse_answer(nested(MAX_JSON_DEPTH, '[', ']')).is_discarded());
    EXPECT_TRUE(parse_answer(nested(MAX_JSON_DEPTH + 1, '[', ']')).is_discarded());
    // Brackets inside strings, escaped quotes included, do not nest.
    const std::string text = R"({"a":")" + std::string(500, '[') + R"(\"{{{{"})";
    // In the raw literal, \" is a JSON escape. A depth scan that took it for the end of the string
    // would count the four braces after it.
    EXPECT_EQ(parse_answer(text), Json({{"a", std::string(500, '[') + "\"{{{{"}}));
}

TEST(ServerText, LongErrorsAreCutBeforeMasking) {
    // A 1-MiB error and a long run a credential pattern could match both end as a bounded, masked text.
    for (const std::string& error : {std::string(1 << 20, 'a'), "token=" + std::string(60000, 'x'),
                                     "Bearer " + std::string(60000, 'y'), std::string(60000, '"')}) {
        // Dumping escapes each quote, so the run of 60000 quotes reaches the parser as 120000
        // bytes.
        Reply r = reply_from_answer(400, Json{{"error", error}}.dump());
        const std::string text = r.body["error"];
        EXPECT_LE(text.size(), MAX_SERVER_TEXT);
        // The runs after "token=" and "Bearer " must be masked even though the cut has shortened
        // them; three letters in a row would show that part of one got through.
        EXPECT_EQ(text.find("xxx"), std::string::npos);
        EXPECT_EQ(text.find("yyy"), std::string::npos);
    }
}

}  // namespace
}  // namespace nimbrel::api
