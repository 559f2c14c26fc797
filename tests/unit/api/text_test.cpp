#include "api/text.h"

#include <gtest/gtest.h>

namespace nimbrel::api {
namespace {

TEST(FirstChars, CountsCodePointsAndRepairsBrokenUtf8) {
    EXPECT_EQ(first_chars("Привет, мир", 6), "Привет");
    EXPECT_EQ(first_chars("abc", 10), "abc");
    // A lone continuation byte and a cut sequence each become U+FFFD, so the text can go into JSON.
    EXPECT_EQ(first_chars("a\x80"
                          "b\xD0",
                          10),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    Json j = first_chars("\xFF\xFE", 5);
    EXPECT_NO_THROW(j.dump());
}

TEST(TextOf, GivesTheTextFormOfValues) {
    EXPECT_EQ(text_of(Json("x")), "x");
    EXPECT_EQ(text_of(Json(nullptr)), "");
    EXPECT_EQ(text_of(Json(12)), "12");
    EXPECT_EQ(text_of(Json(2.5)), "2.5");
    EXPECT_EQ(field_text(Json{{"a", 1}}, "b"), "");
    EXPECT_EQ(field_text(Json::array(), "a"), "");
}

}  // namespace
}  // namespace nimbrel::api
