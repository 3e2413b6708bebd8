#include <gtest/gtest.h>

#include <vector>

#include "qn/web/Json.h"
#include "qn/web/Text.h"

TEST(Text, ToLower) {
    EXPECT_EQ(qn::toLower(""), "");
    EXPECT_EQ(qn::toLower("Clip.MP4"), "clip.mp4");
    // Upper-case A with diaeresis (C3 84) keeps its bytes.
    EXPECT_EQ(qn::toLower("\xC3\x84X"), "\xC3\x84x");
    EXPECT_EQ(qn::toLower("[@Z`]"), "[@z`]");
}

TEST(Text, ValidUtf8ReplacesWhatIsNotUtf8) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"plain ascii", "plain ascii"},
             {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"}, // ä € 😀 stay
             {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
             {"a\xFF" "b", "a" + r + "b"},                     // a byte that begins nothing
             {"\x80", r},                                       // a stray continuation byte
             {"\xC3", r},                                       // cut off at the end
             {"\xE2\x82" "x", r + "x"},                         // cut off: one U+FFFD for the begun sequence
             {"\xC0\xAF", r + r},                               // overlong
             {"\xE0\x80\xAF", r + r + r},                       // overlong, three bytes
             {"\xF4\x90\x80\x80", r + r + r + r},               // past U+10FFFF
             {"\xED\xA0\x80", r},                               // lone high surrogate as the reader writes it
             {"\xED\xBF\xBF" "z", r + "z"},                     // lone low surrogate
             {"\xED\xA0\xBD\xED\xB8\x80", r + r},               // a pair written one by one
             {"\xED\x9F\xBF", "\xED\x9F\xBF"},                  // U+D7FF is fine
             {std::string("a\0b", 3), std::string("a\0b", 3)}, // NUL is a character
         }) {
        EXPECT_EQ(qn::validUtf8(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(Text, MakeValidUtf8ReachesEveryStringAndKey) {
    auto value = qn::web::Json::parse(R"({"name":"a\ud800b","list":[1,"\udfff",{"k\ud800":"ok"}],"n":5})");
    ASSERT_TRUE(value);
    qn::makeValidUtf8(*value);
    EXPECT_EQ(value->dump(), "{\"name\":\"a\xEF\xBF\xBD" "b\",\"list\":[1,\"\xEF\xBF\xBD\",{\"k\xEF\xBF\xBD\":\"ok\"}],\"n\":5}");
}
