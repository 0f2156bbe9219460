/*
 * Unit tests for the core dispatch layer: parsing of format names, the fixed scan defaults, the
 * texts of error messages, include-pattern matching, suffix-based format detection, and the two
 * entry points inspect_path and scan_paths on inputs that cannot yield a result. Most tests walk a
 * table of cases and stream the input into the failure message, so a failing row names itself. The
 * core is called directly, with no interpreter involved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dispatch.hpp"
#include "core/error.hpp"
#include "core/schema/format.hpp"

using namespace korvane;

// Each row expects either a format or the exact error text. The texts show that only ASCII letters
// are lowered ("\xC3\x89NP" keeps its É) and that blanks are not trimmed. The NUL row is a 4-byte
// string, not "mph", and its error is 20 bytes: 16 for "unknown format: " plus the 4 input bytes.
TEST(SimFormatFromStr, NamesAndErrors) {
    struct Case {
        std::string in;
        std::optional<SimFormat> format;
        std::string error;
    } cases[] = {
        {"MPH", SimFormat::ComsolMph, ""},
        {"Mph", SimFormat::ComsolMph, ""},
        {"CAS.H5", SimFormat::FluentHdf5, ""},
        {"msh.h5", SimFormat::FluentHdf5, ""},
        {"Fluent-H5", SimFormat::FluentHdf5, ""},
        {"FloTherm", SimFormat::FlothermFloxml, ""},
        {"Pack", SimFormat::FlothermPack, ""},
        {"AEDTZ", SimFormat::HfssAedt, ""},
        {"mechdat", SimFormat::AnsysMechanical, ""},
        {"Icepak", SimFormat::IcepakTzr, ""},
        {"inc", SimFormat::AbaqusInp, ""},
        {"AUTO", std::nullopt, "auto is not a concrete format"},
        {"auto", std::nullopt, "auto is not a concrete format"},
        {" mph", std::nullopt, "unknown format:  mph"},
        {"Fluent-HDF5 ", std::nullopt, "unknown format: fluent-hdf5 "},
        {"", std::nullopt, "unknown format: "},
        {"dat.h5", std::nullopt, "unknown format: dat.h5"},
        {"hdf5", std::nullopt, "unknown format: hdf5"},
        {"xml", std::nullopt, "unknown format: xml"},
        {"aedt.lock", std::nullopt, "unknown format: aedt.lock"},
        {"comsol", std::nullopt, "unknown format: comsol"},
        {"mphx", std::nullopt, "unknown format: mphx"},
        {"\xC3\x89NP", std::nullopt, "unknown format: \xC3\x89np"},
        {std::string("mph\0", 4), std::nullopt, std::string("unknown format: mph\0", 20)},
    };
    for (const auto& c : cases) {
        auto r = sim_format_from_str(c.in);
        if (c.format) {
            ASSERT_TRUE(r.has_value()) << c.in;
            EXPECT_EQ(*r, *c.format) << c.in;
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error(), c.error) << c.in;
        }
    }
    // Every canonical text parses back to the enum value at its own index, so kFormatTexts must
    // stay in SimFormat order.
    for (std::size_t f = 0; f < kFormatCount; ++f) EXPECT_EQ(sim_format_from_str(kFormatTexts[f]), SimFormat(f));
}

// 2097152 is 2 × 1024 × 1024. The default-constructed InspectOptions is checked for the same
// value, so both defaults must change together.
TEST(ScanOptionsDefaults, FixedValues) {
    ScanOptions o = ScanOptions::defaults();
    EXPECT_EQ(o.include_patterns,
              (std::vector<std::string>{"*.mph", "*.inp", "*.inc", "*.cas.h5", "*.msh.h5", "*.aedt", "*.aedtz",
                                        "*.mechdb", "*.mechdat", "*.tzr", "*.floxml", "*.xml", "*.pack"}));
    EXPECT_EQ(o.inspect_options.max_bytes, 2097152u);
    EXPECT_FALSE(o.inspect_options.format.has_value());
    EXPECT_FALSE(o.inspect_options.include_paths);
    EXPECT_TRUE(o.recursive);
    EXPECT_FALSE(o.include_paths);
    EXPECT_EQ(InspectOptions{}.max_bytes, 2097152u);
}

// io_errno takes its text from the system's error strings, so the errno rows hold only where 2 and
// 21 carry these texts. msg adds no prefix, and hdf5 adds one even when the text already names
// hdf5.
TEST(KorvaneErrorMessage, PrefixesAndSystemTexts) {
    EXPECT_EQ(KorvaneError::unsupported_format("notes.txt").message(), "unsupported file format for notes.txt");
    EXPECT_EQ(KorvaneError::io_errno(2).message(), "io error: No such file or directory (os error 2)");
    EXPECT_EQ(KorvaneError::io_errno(21).message(), "io error: Is a directory (os error 21)");
    EXPECT_EQ(KorvaneError::io(std::string(kInvalidUtf8Text)).message(), "io error: stream did not contain valid UTF-8");
    EXPECT_EQ(KorvaneError::zip("bad").message(), "zip error: bad");
    EXPECT_EQ(KorvaneError::xml("bad").message(), "xml error: bad");
    EXPECT_EQ(KorvaneError::json("bad").message(), "json error: bad");
    EXPECT_EQ(KorvaneError::msg("FloTHERM pack archive did not contain any ZIP entries").message(),
              "FloTHERM pack archive did not contain any ZIP entries");
    EXPECT_EQ(KorvaneError::hdf5("hdf5 read failed: x").message(), "hdf5 error: hdf5 read failed: x");
}

// Matching uses the last path component and folds ASCII case. Patterns are trimmed of ASCII and
// Unicode blanks, and blank ones are skipped. A leading "*" turns the rest into a suffix, while a
// star anywhere else and "?" are literal. A trailing "/" or "/." still leaves a name, but ".."
// leaves none. Invalid bytes become U+FFFD before comparison.
TEST(ShouldInclude, PatternRules) {
    using P = std::vector<std::string>;
    struct Case {
        const char* path;
        P patterns;
        bool expected;
    } cases[] = {
        {"x.mph", {"*.MPH"}, true},
        {"dir/X.Mph", {"*.MPH"}, true},
        {"x.mph", {"  *.mph\t"}, true},
        {"x.mph", {"\xC2\xA0*.mph\xE3\x80\x80"}, true},  // Unicode blanks are trimmed too
        {"anything", {"*"}, true},
        {"x.mph", {}, false},
        {"x.mph", {"", "   "}, false},
        {"x.mph", {"   ", "*.mph"}, true},
        {"model.mph", {"model.mph"}, true},
        {"d/MODEL.MPH", {"model.mph"}, true},
        {"my.model.mph", {"model.mph"}, false},
        {"a_mech.mechdb", {"*_mech.mechdb"}, true},
        {"a.mechdb", {"*_mech.mechdb"}, false},
        {"star*", {"**"}, true},
        {"star", {"**"}, false},
        {"x.mph", {"x*mph"}, false},  // a star elsewhere is an ordinary character
        {"x*mph", {"x*mph"}, true},
        {"x.mph", {"?.mph"}, false},
        {"x.mph/", {"*.mph"}, true},
        {"x.mph/.", {"*.mph"}, true},
        {"x/..", {"*"}, false},  // no last component: matches nothing
        {"/", {"*"}, false},
        {"", {"*"}, false},
        {"bad\xFF.mph", {"*\xEF\xBF\xBD.mph"}, true},  // names are compared as text
        {"\xC3\x89.MPH", {"\xC3\xA9.mph"}, false},      // only ASCII letters fold
    };
    for (const auto& c : cases) EXPECT_EQ(should_include(c.path, c.patterns), c.expected) << c.path;
}

// Only listed suffixes count, compared without case, and a name that is nothing but a suffix, such
// as ".pack", still qualifies. A ".xml" file must also pass a content check on its root element,
// so a path that cannot be opened yields no format.
TEST(DetectFormat, SuffixTable) {
    struct Case {
        const char* path;
        std::optional<SimFormat> expected;
    } cases[] = {
        {"MODEL.MPH", SimFormat::ComsolMph},
        {"a/b.inp", SimFormat::AbaqusInp},
        {"b.INC/", SimFormat::AbaqusInp},
        {"run.cas.h5", SimFormat::FluentHdf5},
        {"RUN.MSH.H5", SimFormat::FluentHdf5},
        {"run.dat.h5", std::nullopt},
        {"run.h5", std::nullopt},
        {"p.aedtz", SimFormat::HfssAedt},
        {"p.aedt.lock", std::nullopt},
        {"d.mechdat", SimFormat::AnsysMechanical},
        {"t.tzr", SimFormat::IcepakTzr},
        {"f.floxml", SimFormat::FlothermFloxml},
        {".pack", SimFormat::FlothermPack},
        {"/nonexistent/dir/case.xml", std::nullopt},  // the root test cannot open it
        {"mph", std::nullopt},
        {"", std::nullopt},
        {"..", std::nullopt},
        {"x.inp/..", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_format(c.path), c.expected) << c.path;
}

// The error must carry the path with its invalid byte replaced by U+FFFD (EF BF BD), not the raw
// byte.
TEST(InspectPath, UnsupportedCarriesThePathText) {
    auto r = inspect_path("dir/n\xFFotes.txt", InspectOptions{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, KorvaneError::Kind::UnsupportedFormat);
    EXPECT_EQ(r.error().message(), "unsupported file format for dir/n\xEF\xBF\xBDotes.txt");
}

// An empty list, a missing path and an empty path all give an empty success, not an error.
TEST(ScanPaths, NothingUsable) {
    auto r = scan_paths({}, ScanOptions::defaults());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    r = scan_paths({"/nonexistent/korvane/path", ""}, ScanOptions::defaults());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
}
