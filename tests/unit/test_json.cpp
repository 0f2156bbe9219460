/*
 * Tests for the compact JSON writer and the record serialisation built on it. Strings are escaped
 * minimally and ill-formed UTF-8 is repaired. Integers print at their full 64-bit range.
 * KORVANE_FIELDS records emit their fields in declaration order: an empty optional prints null,
 * while an empty Omissible drops its key. KorvaneResult is checked for its key order, its omitted
 * path and its tagged summary.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/schema/record.hpp"
#include "core/schema/result.hpp"
#include "core/support/json_writer.hpp"

using namespace korvane;

namespace {

// Writes one string value and moves the finished text out of the writer.
std::string json_string(std::string_view s) {
    JsonWriter w;
    w.string(s);
    return std::move(w).take();
}

}  // namespace

TEST(JsonWriter, StringEscaping) {
    using namespace std::string_literals;
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"/", R"("/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"a\0b"s, R"("a\u0000b")"},
        {"\x7f", "\"\x7f\""},  // DEL needs no escape
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},  // UTF-8 as is
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
        // Ill-formed bytes are replaced so that the text always decodes.
        {"a\xFF\"", "\"a\xEF\xBF\xBD\\\"\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

// Long texts are scanned a word at a time: a byte that needs escaping is found at every
// position of a word, next to bytes that need none (space, DEL, and the parts of "é").
TEST(JsonWriter, EscapingAtEveryPositionOfALongText) {
    // The last three entries need no escape; they test that the word scan does not treat them as
    // specials.
    const std::pair<char, std::string> specials[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"},
        {' ', " "}, {'\x7f', "\x7f"}, {'!', "!"}};
    // Byte count: 2 + 2 (é) + 8 + 2 (é) + 6 = 20, so positions 0 to 20 are tried.
    const std::string filler = "ab\xC3\xA9" "cdefghij\xC3\xA9" "klmnop";  // 20 bytes, valid UTF-8
    for (const auto& [c, escaped] : specials) {
        for (std::size_t pos = 0; pos <= filler.size(); ++pos) {
            // Inserting before a continuation byte (positions 3 and 13) would split an é and make
            // the input ill-formed, which changes the expected output. Those two positions are
            // skipped, leaving 19 per special.
            if (pos < filler.size() && (static_cast<unsigned char>(filler[pos]) & 0xC0) == 0x80) continue;
            std::string in = filler.substr(0, pos) + c + filler.substr(pos);
            std::string out = "\"" + filler.substr(0, pos) + escaped + filler.substr(pos) + "\"";
            EXPECT_EQ(json_string(in), out) << pos;
        }
    }
}

// The extreme uint64 and int64 values must print exactly, so numbers do not pass through a double.
// Commas between siblings come from the writer itself, and keys are escaped like strings.
TEST(JsonWriter, NumbersAndStructure) {
    JsonWriter w;
    w.begin_array();
    w.uint(0);
    w.uint(std::numeric_limits<std::uint64_t>::max());
    w.sint(std::numeric_limits<std::int64_t>::min());
    w.begin_object();
    w.key("a\"");
    w.begin_array();
    w.end_array();
    w.key("b");
    w.null();
    w.key("c");
    w.begin_object();
    w.end_object();
    w.end_object();
    w.boolean(true);
    w.begin_array();
    w.boolean(false);
    w.end_array();
    w.end_array();
    EXPECT_EQ(w.text(), R"([0,18446744073709551615,-9223372036854775808,{"a\"":[],"b":null,"c":{}},true,[false]])");
}

namespace {

struct Inner {
    std::string name;
    std::optional<bool> flag;
    KORVANE_FIELDS(Inner, name, flag)
};

// The two empty-handling types are mixed in one record so that null and omission can be seen side
// by side in a single output.
struct Outer {
    Omissible<std::string> maybe;
    std::optional<std::string> opt;
    std::vector<std::string> texts;
    std::uint32_t small = 0;
    std::uint64_t big = 0;
    bool yes = false;
    Inner inner;
    std::vector<Inner> items;
    std::optional<Inner> nested;
    Omissible<Inner> gone;
    KORVANE_FIELDS(Outer, maybe, opt, texts, small, big, yes, inner, items, nested, gone)
};

struct Empty {
    KORVANE_NO_FIELDS
};

}  // namespace

TEST(RecordJson, FieldsInOrderWithNullAndOmission) {
    Outer o;
    EXPECT_EQ(to_json(o),
              R"({"opt":null,"texts":[],"small":0,"big":0,"yes":false,"inner":{"name":"","flag":null},)"
              R"("items":[],"nested":null})");
    // An Omissible holding an empty string is set, so its key appears; only an unset one is
    // dropped.
    o.maybe = "";
    o.opt = "x";
    o.texts = {"a", "b"};
    o.small = 4294967295u;
    o.big = 18446744073709551615ull;
    o.yes = true;
    o.inner = {"in", false};
    o.items = {{"i1", true}, {"i2", std::nullopt}};
    o.nested = Inner{"n", true};
    o.gone = Inner{"g", std::nullopt};
    EXPECT_EQ(to_json(o),
              R"({"maybe":"","opt":"x","texts":["a","b"],"small":4294967295,"big":18446744073709551615,"yes":true,)"
              R"("inner":{"name":"in","flag":false},"items":[{"name":"i1","flag":true},{"name":"i2","flag":null}],)"
              R"("nested":{"name":"n","flag":true},"gone":{"name":"g","flag":null}})");
    EXPECT_EQ(to_json(Empty{}), "{}");
    EXPECT_EQ(to_json(std::vector<Empty>(2)), "[{},{}]");
}

// The separating comma must depend on whether any key was already written, not on the field's
// position.
TEST(RecordJson, OmittedFirstKeyLeavesNoComma) {
    struct OnlyOmissible {
        Omissible<std::string> a;
        Omissible<std::string> b;
        KORVANE_FIELDS(OnlyOmissible, a, b)
    };
    OnlyOmissible r;
    EXPECT_EQ(to_json(r), "{}");
    r.b = "y";
    EXPECT_EQ(to_json(r), R"({"b":"y"})");
    r.a = "x";
    r.b.reset();
    EXPECT_EQ(to_json(r), R"({"a":"x"})");
}

// A default-constructed path is left out of the output, and the summary is wrapped as {"kind":
// format text, "data": fields}.
TEST(ResultJson, KeysKindAndData) {
    AbaqusInpSummary a;
    KorvaneResult r{.path = {}, .file_name = "m\"x.inp", .format = SimFormat::AbaqusInp, .ok = true, .warnings = {},
                    .summary = a};
    std::string data =
        R"({"title":null,"includes":[],"node_count":0,"element_count":0,"materials":[],"sections":[],"steps":[],)"
        R"("boundary_keywords":[],"load_keywords":[],"output_keywords":[],"unknown_keywords":[]})";
    EXPECT_EQ(to_json(r), R"({"file_name":"m\"x.inp","format":"abaqus-inp","ok":true,"warnings":[],)"
                          R"("summary":{"kind":"abaqus-inp","data":)" + data + "}}");
    r.path = "./d/m\"x.inp";
    EXPECT_EQ(to_json(r).rfind(R"({"path":"./d/m\"x.inp","file_name":)", 0), 0u);
    EXPECT_EQ(to_json(std::vector<KorvaneResult>{}), "[]");
    // Two results cost their own bytes plus 3 more for "[", "," and "]".
    EXPECT_EQ(to_json(std::vector<KorvaneResult>{r, r}).size(), 2 * to_json(r).size() + 3);
    for (std::size_t f = 0; f < kFormatCount; ++f)
        EXPECT_EQ(to_json(static_cast<SimFormat>(f)), "\"" + std::string(kFormatTexts[f]) + "\"");
}
