/*
 * Checks the text helpers by their exact byte results: lossy UTF-8 decoding and validation,
 * splitting a path into its last component and parent, joining paths, and trimming white space.
 * Trimming is tested two ways: by the Unicode White_Space property, and by the ASCII-only set that
 * trim_xml uses. Each test compares literal strings, so a change in how many bytes a replacement
 * or a trim covers shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include "core/support/text.hpp"

using namespace korvane::text;

// A truncated sequence becomes a single replacement. When the bytes after a lead rule out every
// valid sequence, as in the overlong and surrogate cases, each byte is replaced on its own.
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
        // An input is valid exactly when lossy_utf8 returns it unchanged, so every case that gets
        // a replacement must also fail is_valid_utf8.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

// last_component ignores trailing slashes and '.' steps, but gives no value for an empty path, the
// root, '.' or a path ending in '..'. A bare name has an empty parent, while the root has no
// parent at all. join_path returns an absolute second argument as it stands.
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

// Repeated slashes and '.' steps are skipped wherever they stand. A '..' left as the last
// component gives no name, while '...' and '.hidden' are ordinary names.
TEST(PathComponents, MoreLastComponentCases) {
    struct Case {
        const char* path;
        std::optional<std::string_view> name;
    } cases[] = {
        {"a/b/./.", "b"},  {"a//b//", "b"}, {"./a", "a"},          {"a/./b", "b"},
        {"./", std::nullopt}, {"/.", std::nullopt}, {"//", std::nullopt}, {"..", std::nullopt},
        {"a/../", std::nullopt}, {"a/../.", std::nullopt}, {"...", "..."}, {".hidden", ".hidden"},
        {"/x.inp", "x.inp"},
    };
    for (const auto& c : cases) EXPECT_EQ(last_component(c.path), c.name) << c.path;
}

TEST(PathComponents, FileNameTexts) {
    // Replacement first, then ASCII-only lower-casing.
    EXPECT_EQ(lowered_file_name("d/\xC3\x89X\xFF.INP"), "\xC3\x89x\xEF\xBF\xBD.inp");
    // The last step is '..', so there is no file name to lower.
    EXPECT_FALSE(lowered_file_name("d/.."));
    EXPECT_EQ(file_name_text("d/\xC3\x89X\xFF.INP"), "\xC3\x89X\xEF\xBF\xBD.INP");
    // No last component: the whole path's text.
    EXPECT_EQ(file_name_text("\xFF/.."), "\xEF\xBF\xBD/..");
    EXPECT_EQ(file_name_text(""), "");
}

// The bad byte is placed at each of 48 offsets, so it lands at every position within several words
// of the word-at-a-time scan and also in any tail after the last whole word.
TEST(Utf8, WordAtATimeScanFindsEveryBadByte) {
    for (std::size_t pos = 0; pos < 48; ++pos) {
        std::string s(48, 'a');
        s[pos] = '\x80';
        EXPECT_FALSE(is_valid_utf8(s)) << pos;
        // One lone continuation byte becomes one three-byte replacement, so the output is two
        // bytes longer: 48 bytes in, 50 out.
        std::string expected = std::string(pos, 'a') + "\xEF\xBF\xBD" + std::string(47 - pos, 'a');
        EXPECT_EQ(lossy_utf8(s), expected) << pos;
    }
    std::string ok = std::string(20, 'a') + "\xF4\x8F\xBF\xBF" + std::string(20, 'b');
    EXPECT_TRUE(is_valid_utf8(ok));
    EXPECT_FALSE(is_valid_utf8(std::string(20, 'a') + "\xF4\x90\x80\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
    EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // A truncated sequence is one replacement whether the input ends or an ASCII byte cuts it; in
    // the second case that byte is kept.
    EXPECT_EQ(lossy_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");  // truncated 4-byte sequence
    EXPECT_EQ(lossy_utf8("\xF0\x9F\x98x"), "\xEF\xBF\xBDx");
}

TEST(Trim, WhiteSpacePropertyOnly) {
    // Every White_Space character is trimmed...
    const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                            "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                            "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const char* s : spaces) EXPECT_EQ(trim_unicode(std::string(s) + "x" + s), "x") << s;
    // ...and nothing else: zero width space, byte-order mark, Mongolian vowel separator, 0x1C.
    const char* kept[] = {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E", "\x1C"};
    for (const char* s : kept) EXPECT_EQ(trim_unicode(std::string(s) + "x" + s), std::string(s) + "x" + s) << s;
    // Each one-sided trim leaves the other end as it was, including white space from the list
    // above.
    EXPECT_EQ(trim_unicode_start("  a  "), "a  ");
    EXPECT_EQ(trim_unicode_end("  a\xC2\xA0"), "  a");
    EXPECT_EQ(trim_xml("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // XML white space is ASCII only
}

TEST(Trim, CutSequencesStayInsideTheText) {
    // Ill-formed text must not lead the decoder past its end (checked under ASan).
    for (std::string t : {"\xF0", "a\xE2\x82", " \xF0\x9F", "\xC3"}) {
        std::string heap(t);  // exact-size allocation so that an overread is caught
        // Each input holds a byte that is not white space, so the trimmed result is never empty;
        // only the decoding of the cut sequence at its edge is under test.
        EXPECT_FALSE(trim_unicode(heap).empty()) << t;
    }
}
