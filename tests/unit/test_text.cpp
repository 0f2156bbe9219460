#include <gtest/gtest.h>

#include "core/support/text.hpp"

using namespace korvane::text;

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\xC3\xA9z", "a\xC3\xA9z"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                     // truncated 3-byte sequence: one U+FFFD
        {"\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(PathComponents, LastComponentAndParent) {
    EXPECT_EQ(last_component("data/model.mph"), "model.mph");
    EXPECT_EQ(last_component("data/model.mph/"), "model.mph");
    EXPECT_EQ(last_component("a/b/."), "b");
    EXPECT_FALSE(last_component(""));
    EXPECT_FALSE(last_component("/"));
    EXPECT_FALSE(last_component("."));
    EXPECT_FALSE(last_component("data/.."));
    EXPECT_EQ(parent_path("deck.inp"), "");
    EXPECT_EQ(parent_path("/deck.inp"), "/");
    EXPECT_EQ(parent_path("a/b/c.inp"), "a/b");
    EXPECT_FALSE(parent_path("/"));
    EXPECT_EQ(join_path("", "x.inc"), "x.inc");
    EXPECT_EQ(join_path("a/", "x.inc"), "a/x.inc");
    EXPECT_EQ(join_path("a", "/abs/x.inc"), "/abs/x.inc");
}

TEST(Trim, UnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode("\xC2\xA0 x y\t\xE3\x80\x80"), "x y");
    EXPECT_EQ(trim_unicode(" \r\n"), "");
    EXPECT_EQ(trim_xml(" \t<a>\r\n"), "<a>");
}
