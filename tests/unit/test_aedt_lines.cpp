// The AEDT line filter must keep exactly what the line-by-line rules keep (decode each line
// with replacement, trim Unicode white space, test relevance, charge the budget), however the
// data is cut into blocks: lines that straddle blocks, sequences cut in two, leading Unicode
// white space and invalid bytes all take the piecewise path.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/parsers/hfss.hpp"
#include "core/support/text.hpp"

using namespace korvane;
using korvane::parsers::AedtLineFilter;

namespace {

struct Filtered {
    std::string text;
    bool truncated = false;
    bool operator==(const Filtered&) const = default;
};

Filtered reference(const std::string& data, std::uint64_t max_bytes) {
    Filtered out;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        std::size_t end = nl == std::string::npos ? data.size() : nl + 1;
        std::string decoded = text::lossy_utf8(std::string_view(data).substr(pos, end - pos));
        std::string_view line = text::trim_unicode(decoded);
        pos = end;
        if (!parsers::is_relevant_aedt_line(line)) continue;
        if (out.text.size() + line.size() + 1 <= max_bytes) {
            out.text.append(line);
            out.text.push_back('\n');
        } else {
            out.truncated = true;
        }
    }
    return out;
}

Filtered filtered(const std::string& data, std::uint64_t max_bytes, const std::vector<std::size_t>& cuts) {
    AedtLineFilter f(max_bytes);
    std::size_t pos = 0;
    for (std::size_t c : cuts) {
        f.feed(data.data() + pos, c - pos);
        pos = c;
    }
    f.feed(data.data() + pos, data.size() - pos);
    f.finish();
    return {f.take_text(), f.truncated()};
}

const std::vector<std::string> kPieces = {
    "$begin ", "$begin", "$end ", "$end", "'AnsoftProject'", "'X'", "Version(", "VariableProp(",
    "PostProcessingVariableProp(", "Name", "Name2", "ProjectName", "'Total Power'", "Total Power", "Temperature",
    "AmbientRadiationTemperature", "=", ":=", ":", "'", "\"", "x", "12", "abcdefghijklmnop", " ", "  ", "\t",
    "\r", "\n", "\n", "\n", "\x0b", "\x0c", "\xC2\xA0", "\xC2\x85", "\xE2\x80\x83", "\xE3\x80\x80", "\xE1\x9A\x80",
    "\xEF\xBB\xBF", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xE2\x80", "\xF0\x9F\x98", "\xED\xA0\x80",
    "\xC0\xAF", "\x80",
};

}  // namespace

TEST(AedtLineFilter, MatchesLineRulesUnderAnyBlockCuts) {
    std::mt19937 rng(12345);
    const std::uint64_t budgets[] = {0, 1, 6, 8, 20, 40, 200, 1u << 20};
    for (int round = 0; round < 3000; ++round) {
        std::string data;
        std::size_t pieces = rng() % 40;
        for (std::size_t i = 0; i < pieces; ++i) data += kPieces[rng() % kPieces.size()];
        std::uint64_t budget = budgets[rng() % std::size(budgets)];
        Filtered want = reference(data, budget);
        // Whole, every byte apart, and random cuts.
        std::vector<std::vector<std::size_t>> cutsets(3);
        for (std::size_t i = 1; i < data.size(); ++i) cutsets[1].push_back(i);
        for (std::size_t i = 1; i < data.size(); ++i)
            if (rng() % 5 == 0) cutsets[2].push_back(i);
        for (const auto& cuts : cutsets) ASSERT_EQ(filtered(data, budget, cuts), want) << "data: " << data;
    }
}

TEST(AedtLineFilter, LongLinesAcrossBlocks) {
    // A relevant line longer than a block, one that fits only without its trailing white space,
    // and long irrelevant lines.
    std::string value(5000, 'v');
    std::string data = std::string(3000, 'Q') + "\nName='" + value + "'\n" + "Product='p'" + std::string(9000, ' ') +
                       "\n\xC2\xA0\xC2\xA0" "Factory=1\xFF\n" + std::string(7000, 'N') + "\nIsSolved=" +
                       std::string(100, ' ') + "1";
    for (std::uint64_t budget : {0ull, 30ull, 5020ull, 1ull << 20}) {
        Filtered want = reference(data, budget);
        for (std::size_t block : {1ul, 7ul, 64ul, 1000ul, 4096ul}) {
            std::vector<std::size_t> cuts;
            for (std::size_t i = block; i < data.size(); i += block) cuts.push_back(i);
            ASSERT_EQ(filtered(data, budget, cuts), want) << "budget " << budget << " block " << block;
        }
    }
}

TEST(AedtLineRules, Relevance) {
    struct Case {
        const char* line;
        bool relevant;
    } cases[] = {
        {"$begin 'X'", true},        {"$begin", false},           {"$beginX 'a'", false},
        {"$begin\t'X'", false},      {"$end 'X'", true},          {"$end", false},
        {"Version(2024, 1)", true},  {"Version", false},          {"VariableProp('a')", true},
        {"PostProcessingVariableProp('b')", true},                {"Name='A'", true},
        {"Name:='A'", true},         {"Name", false},             {"Name:", false},
        {"Name = x", false},         {"Name\t=x", false},         {"Name2='x'", false},
        {"name='x'", false},         {"'Total Power'=1W", true},  {"Total Power=1W", false},
        {"Temperature:=5", true},    {"AmbientRadiationTemperature=1", true},
        {"\xEF\xBB\xBF$begin 'X'", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parsers::is_relevant_aedt_line(c.line), c.relevant) << c.line;
}

TEST(AedtLineRules, Assignments) {
    struct Case {
        const char* line;
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"'Total Power'='3W'", "Total Power", "3W"},
        {"'Total Power':='3W'", "Total Power", "3W"},
        {"Total Power='3W'", "Total Power", "3W"},
        {"Total Power:='3W'", "Total Power", "3W"},
        {"Name:='HFSSDesign1'", "Name", "HFSSDesign1"},
        {"Name:=\"HFSSDesign1\"", "Name", "HFSSDesign1"},
        {"Name2='x'", "Name", std::nullopt},
        {"Name", "Name", std::nullopt},
        {"  Name  = x y", "Name", "x"},
        {"Name=", "Name", std::nullopt},
        {"Name=''", "Name", ""},
        {"A=B='c'", "A", "c"},  // the first "=" splits; the value is the first quoted text after it
    };
    for (const auto& c : cases) EXPECT_EQ(parsers::extract_assignment(c.line, c.key), c.value) << c.line;
}

TEST(AedtLineRules, QuotedOrWord) {
    struct Case {
        const char* text;
        std::optional<std::string> value;
    } cases[] = {
        {"('Setup1', 'x')", "Setup1"},
        {"''", ""},
        {"(,5mm, 6mm)", "5mm"},
        {"'open", "'open"},
        {", )", std::nullopt},
        {"", std::nullopt},
        {"((,,\"dq\" 'sq')", "sq"},  // single quotes win over double quotes
        {"  word)rest", "word"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsers::extract_quoted_or_word(c.text), c.value) << c.text;
}

TEST(AedtLineFilter, BudgetArithmetic) {
    // 8 bytes kept (9 used); 22 and 11 do not fit; 10 fills the budget exactly.
    std::string data = "Name='A'\nProjectName='LongName'\nProduct=XYZ\nProduct=XY\n";
    EXPECT_EQ(filtered(data, 20, {}), (Filtered{"Name='A'\nProduct=XY\n", true}));
    // A budget of 0 keeps nothing and is truncated exactly when a line is relevant.
    EXPECT_EQ(filtered(data, 0, {}), (Filtered{"", true}));
    EXPECT_EQ(filtered("Nothing='here'\n$begin\n", 0, {}), (Filtered{"", false}));
    // An invalid byte is kept as U+FFFD and charged three bytes.
    EXPECT_EQ(filtered("Name='\xFF'\n", 11, {}), (Filtered{"Name='\xEF\xBF\xBD'\n", false}));
    EXPECT_EQ(filtered("Name='\xFF'\n", 10, {}), (Filtered{"", true}));
}
