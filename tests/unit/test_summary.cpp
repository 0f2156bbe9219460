/*
 * Unit tests for the summary view. clamp_text cuts text to at most 256 bytes on a character
 * boundary and marks any cut with kEll. bounded and bounded_texts keep a total, the first eight
 * items and a truncated flag. summarize_result turns a full KorvaneResult into a
 * KorvaneSummaryResult whose path, file name, warnings and format summary pass through those same
 * bounds. The tests compare exact strings and to_json output, so they fix key names, key order and
 * which keys are left out.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/schema/record.hpp"
#include "core/summary/summary.hpp"

using namespace korvane;

namespace {

// Concatenates n copies of s; an n of 0 gives an empty string.
std::string rep(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(s);
    return out;
}

// Marker that clamp_text appends after a cut; it is three bytes, so a clamped text is at most 256
// + 3 = 259 bytes.
const std::string kEll = "\xE2\x80\xA6";
const std::string kE2 = "\xC3\xA9";              // U+00E9, 2 bytes
const std::string kE3 = "\xE2\x82\xAC";          // U+20AC, 3 bytes
const std::string kE4 = "\xF0\x9F\x98\x80";      // U+1F600, 4 bytes
// What ill-formed bytes in an include path turn into in compact_abaqus; it is three bytes, so 100
// of them (300 bytes) clamp to 85 plus kEll.
const std::string kFffd = "\xEF\xBF\xBD";

}  // namespace

// A character is kept only if its last byte falls within the first 256. For example, "3-byte
// character at 255..257" occupies bytes 255 to 257, so it is dropped and the output is 255 + 3 =
// 258 bytes. Input of exactly 256 bytes comes back unchanged, with no marker.
TEST(ClampText, CutsAtTheLastCharacterBoundaryAtOrBelow256Bytes) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"empty", "", ""},
        {"256 ascii", rep("a", 256), rep("a", 256)},
        {"257 ascii", rep("a", 257), rep("a", 256) + kEll},
        {"256 bytes ending in a 3-byte character", rep("a", 253) + kE3, rep("a", 253) + kE3},
        {"2-byte characters, 400 bytes", rep(kE2, 200), rep(kE2, 128) + kEll},
        {"2-byte character ending at 255", rep("a", 254) + kE2 + "b", rep("a", 254) + kE2 + kEll},
        {"2-byte character across 256", rep("a", 255) + kE2, rep("a", 255) + kEll},
        {"3-byte character at 255..257", rep("a", 255) + kE3 + "b", rep("a", 255) + kEll},
        {"3-byte character at 254..256", rep("a", 254) + kE3 + "b", rep("a", 254) + kEll},
        {"3-byte character ending at 255", rep("a", 253) + kE3 + "b", rep("a", 253) + kE3 + kEll},
        {"4-byte character at 253..256", rep("a", 253) + kE4 + "b", rep("a", 253) + kEll},
        {"4-byte character ending at 255", rep("a", 252) + kE4 + "b", rep("a", 252) + kE4 + kEll},
        {"4-byte character at 255..258", rep("a", 255) + kE4, rep("a", 255) + kEll},
    };
    for (const auto& c : cases) {
        std::string got = clamp_text(c.in);
        EXPECT_EQ(got, c.out) << c.name;
        EXPECT_LE(got.size(), 259u) << c.name;
    }
    // Sizes traced: a dropped 4-byte character leaves 253 + 3 = 256. A straddling 3-byte one
    // leaves 255 + 3 = 258. Two-byte characters fill 128 × 2 = 256 bytes exactly, giving 259, the
    // largest possible.
    EXPECT_EQ(clamp_text(rep("a", 253) + kE4 + "b").size(), 256u);
    EXPECT_EQ(clamp_text(rep("a", 255) + kE3 + "b").size(), 258u);
    EXPECT_EQ(clamp_text(rep(kE2, 200)).size(), 259u);
}

// An absent text stays absent and an empty one stays empty; a present one is clamped like a plain
// string.
TEST(ClampText, OptionalTexts) {
    EXPECT_EQ(clamp_text(std::optional<std::string>()), std::nullopt);
    EXPECT_EQ(clamp_text(std::optional<std::string>("")), std::optional<std::string>(""));
    EXPECT_EQ(clamp_text(std::optional<std::string>(rep("x", 300))), rep("x", 256) + kEll);
}

TEST(ClampText, IllFormedInputDoesNotRunOffTheFront) {
    // Only continuation bytes: no boundary at all, the cut reaches 0.
    EXPECT_EQ(clamp_text(rep("\x80", 300)), kEll);
}

// Eight is the sample size: nine items keep the first eight and set truncated. Each sampled text
// is clamped on its own, so the 400-byte item gets kEll while the empty and 256-byte ones are
// unchanged.
TEST(BoundedList, ZeroEightAndNineItems) {
    auto texts = [](std::size_t n) {
        std::vector<std::string> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back("t" + std::to_string(i));
        return v;
    };
    EXPECT_EQ(to_json(bounded_texts(texts(0))), R"({"total":0,"sample":[],"truncated":false})");
    EXPECT_EQ(to_json(bounded_texts(texts(8))),
              R"({"total":8,"sample":["t0","t1","t2","t3","t4","t5","t6","t7"],"truncated":false})");
    EXPECT_EQ(to_json(bounded_texts(texts(9))),
              R"({"total":9,"sample":["t0","t1","t2","t3","t4","t5","t6","t7"],"truncated":true})");
    auto long_texts = bounded_texts({rep("y", 400), "", rep("y", 256)});
    EXPECT_EQ(long_texts.sample, (std::vector<std::string>{rep("y", 256) + kEll, "", rep("y", 256)}));
}

// The projection runs only for the first eight items, in order, so a 1000-item input costs eight
// calls while total still counts all 1000.
TEST(BoundedList, ReadsOnlyTheSampledItemsInOrder) {
    std::vector<std::uint64_t> items(1000);
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = 1000 - i;
    std::vector<std::uint64_t> seen;
    auto list = bounded(items, [&](std::uint64_t v) {
        seen.push_back(v);
        return v;
    });
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1000, 999, 998, 997, 996, 995, 994, 993}));
    EXPECT_EQ(list.total, 1000u);
    EXPECT_TRUE(list.truncated);
    EXPECT_EQ(to_json(list), R"({"total":1000,"sample":[1000,999,998,997,996,995,994,993],"truncated":true})");
    EXPECT_EQ(to_json(bounded(std::vector<std::uint64_t>{}, [](std::uint64_t v) { return v; })),
              R"({"total":0,"sample":[],"truncated":false})");
}

// Each row gives the byte lengths of one format's sentences, indexed by SimFormat value. The rows
// hold ten sentences in all, since two formats have two each.
TEST(Limitations, TheTenSentences) {
    const std::vector<std::vector<std::size_t>> lengths = {{100}, {82}, {99}, {143}, {130, 125}, {107}, {133, 59}, {112}};
    for (std::size_t f = 0; f < kFormatCount; ++f) {
        const auto& sentences = limitations_of(static_cast<SimFormat>(f));
        ASSERT_EQ(sentences.size(), lengths[f].size()) << f;
        for (std::size_t i = 0; i < sentences.size(); ++i) EXPECT_EQ(sentences[i].size(), lengths[f][i]) << f << " " << i;
    }
    EXPECT_EQ(limitations_of(SimFormat::AbaqusInp)[0],
              "Keyword inventory only; generated entities and solver semantics are not evaluated.");
    EXPECT_EQ(limitations_of(SimFormat::FlothermFloxml)[1], "Proprietary FloTHERM PDML project payloads are not decoded.");
    EXPECT_EQ(limitations_of(SimFormat::AnsysMechanical)[1],
              "Object categories use observed Mechanical database type identifiers and may require vendor-tool "
              "confirmation across releases.");
    EXPECT_EQ(limitations_of(SimFormat::HfssAedt)[0],
              "Shallow AEDT section inventory only; component payloads, solved fields, and electromagnetic or "
              "thermal-fluid model semantics are not evaluated.");
}

namespace {

template <std::size_t I>
void check_frame_of_variant() {
    KorvaneResult r{.path = {}, .file_name = "x", .format = static_cast<SimFormat>(I), .ok = true, .warnings = {},
                    .summary = FormatSummary(std::in_place_index<I>)};
    KorvaneSummaryResult s = summarize_result(r);
    EXPECT_EQ(s.summary.index(), I);
    EXPECT_EQ(s.format, static_cast<SimFormat>(I));
    const auto& expected = limitations_of(static_cast<SimFormat>(I));
    EXPECT_EQ(s.limitations, std::vector<std::string>(expected.begin(), expected.end()));
    std::string json = to_json(s);
    std::string kind = std::string(R"("summary":{"kind":")") + std::string(format_text(static_cast<SimFormat>(I))) + "\"";
    EXPECT_NE(json.find(kind), std::string::npos) << json;
}

// Expands into one check_frame_of_variant call per index, so every alternative is compiled and
// tested.
template <std::size_t... I>
void check_all_variants(std::index_sequence<I...>) {
    (check_frame_of_variant<I>(), ...);
}

// Sets only a few fields and leaves the rest default, so the JSON below shows empty lists as
// bounded objects with total 0 and unset counts as 0.
KorvaneResult abaqus_result() {
    AbaqusInpSummary a;
    a.title = "T";
    a.includes = {"a.inc"};
    a.node_count = 3;
    a.materials = {"Steel"};
    return KorvaneResult{.path = {}, .file_name = "m.inp", .format = SimFormat::AbaqusInp, .ok = true,
                         .warnings = {}, .summary = std::move(a)};
}

}  // namespace

TEST(SummarizeResult, EveryFormatGetsItsVariantAndSentences) {
    check_all_variants(std::make_index_sequence<kFormatCount>());
}

// An empty path leaves the "path" key out entirely. Every list, warnings included, becomes a
// total/sample/truncated object, while the limitation sentences stay a plain array.
TEST(SummarizeResult, FrameJson) {
    KorvaneResult r = abaqus_result();
    std::string full_before = to_json(r);
    KorvaneSummaryResult s = summarize_result(r);
    EXPECT_EQ(to_json(s),
              R"({"schema_version":1,"view":"summary","file_name":"m.inp","format":"abaqus-inp","ok":true,)"
              R"("warnings":{"total":0,"sample":[],"truncated":false},)"
              R"("limitations":["Keyword inventory only; generated entities and solver semantics are not evaluated."],)"
              R"("summary":{"kind":"abaqus-inp","data":{"title":"T",)"
              R"("includes":{"total":1,"sample":["a.inc"],"truncated":false},"node_count":3,"element_count":0,)"
              R"("materials":{"total":1,"sample":["Steel"],"truncated":false},)"
              R"("sections":{"total":0,"sample":[],"truncated":false},)"
              R"("steps":{"total":0,"sample":[],"truncated":false},)"
              R"("boundary_keywords":{"total":0,"sample":[],"truncated":false},)"
              R"("load_keywords":{"total":0,"sample":[],"truncated":false},)"
              R"("output_keywords":{"total":0,"sample":[],"truncated":false},)"
              R"("unknown_keywords":{"total":0,"sample":[],"truncated":false}}}})");
    EXPECT_EQ(to_json(r), full_before);  // the full result is left as it was
}

// A file name of 100 three-byte characters is 300 bytes. The first 85 end at byte 255 and the 86th
// would end at 258, so 85 remain plus kEll.
TEST(SummarizeResult, PathFileNameAndWarningsAreBounded) {
    KorvaneResult r = abaqus_result();
    r.path = rep("p", 300);
    r.file_name = rep(kE3, 100);
    for (int i = 0; i < 9; ++i) r.warnings.push_back(i == 0 ? rep("w", 257) : "w" + std::to_string(i));
    KorvaneSummaryResult s = summarize_result(r);
    ASSERT_TRUE(s.path.has_value());
    EXPECT_EQ(*s.path, rep("p", 256) + kEll);
    EXPECT_EQ(s.file_name, rep(kE3, 85) + kEll);
    EXPECT_EQ(s.warnings.total, 9u);
    EXPECT_TRUE(s.warnings.truncated);
    ASSERT_EQ(s.warnings.sample.size(), 8u);
    EXPECT_EQ(s.warnings.sample[0], rep("w", 256) + kEll);
    EXPECT_EQ(s.warnings.sample[7], "w7");
    std::string json = to_json(s);
    // rfind starting at position 0 matches only at the very start, so this checks that a set path
    // comes right after view.
    EXPECT_EQ(json.rfind(R"({"schema_version":1,"view":"summary","path":")", 0), 0u) << json;
    r.path.reset();
    EXPECT_EQ(to_json(summarize_result(r)).find("\"path\""), std::string::npos);
}

TEST(CompactAbaqus, IncludePathsBecomeTextThenAreClamped) {
    AbaqusInpSummary a;
    a.title = rep("t", 300);
    // The literal is split as "a\xFF" "b" so the hex escape stops at FF instead of taking b into
    // it. The truncated two-byte sequence yields a single kFffd, while the 100 lone bytes yield
    // 100 of them before clamping.
    a.includes = {"a\xFF" "b", "\xE2\x82", rep("\xFF", 100), rep("i", 257)};
    for (int i = 0; i < 9; ++i) a.unknown_keywords.push_back("K" + std::to_string(i));
    // The largest uint64 passes through unchanged, since counts are neither clamped nor converted.
    a.element_count = 18446744073709551615ull;
    CompactAbaqusInpSummary c = compact_abaqus(a);
    EXPECT_EQ(c.title, rep("t", 256) + kEll);
    EXPECT_EQ(c.includes.total, 4u);
    EXPECT_FALSE(c.includes.truncated);
    EXPECT_EQ(c.includes.sample, (std::vector<std::string>{"a" + kFffd + "b", kFffd, rep(kFffd, 85) + kEll,
                                                           rep("i", 256) + kEll}));
    EXPECT_EQ(c.unknown_keywords.total, 9u);
    EXPECT_TRUE(c.unknown_keywords.truncated);
    EXPECT_EQ(c.unknown_keywords.sample.back(), "K7");
    EXPECT_EQ(c.element_count, 18446744073709551615ull);
    // The title follows the optional rule: absent stays absent and empty stays empty.
    AbaqusInpSummary none;
    EXPECT_EQ(compact_abaqus(none).title, std::nullopt);
    none.title = "";
    EXPECT_EQ(compact_abaqus(none).title, std::optional<std::string>(""));
}
