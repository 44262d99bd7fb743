/*
 * Checks the JSON writer by exact text: strings are quoted, escaped and repaired to valid UTF-8,
 * and members and elements are joined in the order given.
 */
#include "base/text/JSON.h"

#include <gtest/gtest.h>

using namespace ampora::text;

TEST(JSON, StringsAreEscapedAndAlwaysWellFormedUTF8) {
    struct Case {
        // Ill-formed input gives one U+FFFD per bad byte: the cut-off pair e2 82 becomes two, the
        // surrogate's three bytes three.
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
        {std::string("nul\0bell\x07 del\x7f", 14), R"("nul\u0000bell\u0007 del\u007f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b\""},
        {"bad \xff end", "\"bad \xef\xbf\xbd end\""},
        {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
        {"overlong \xc0\xaf", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
        {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"above U+10FFFF \xf4\x90\x80\x80", "\"above U+10FFFF \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"lone continuation \x80!", "\"lone continuation \xef\xbf\xbd!\""},
    };
    for (auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

TEST(JSON, ObjectsKeepTheOrderOfTheirMembers) {
    auto inner = JSONObject().number("n", -3).text();
    // raw and jsonArray take finished JSON text, so inner goes in without quotes or escapes.
    // 4294967295 is past the range of a signed 32-bit number.
    EXPECT_EQ(JSONObject().string("s", "x\"y").number("n", 4294967295).boolean("b", false).null("z").raw("o", inner).text(),
              R"({"s":"x\"y","n":4294967295,"b":false,"z":null,"o":{"n":-3}})");
    EXPECT_EQ(JSONObject().text(), "{}");
    EXPECT_EQ(jsonArray({}), "[]");
    EXPECT_EQ(jsonArray({inner, "true"}), R"([{"n":-3},true])");
}
