// Abaqus input decks: one pass over the lines of each deck, following *INCLUDE lines depth
// first. Only keyword lines are parsed; data lines are merely counted, so the hot loop is a
// memchr for the line end and a look at the line's first byte.

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include "core/parsers/readers.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::parsers {

namespace {

using std::string_view;

constexpr string_view kKnownKeywords[] = {
    "HEADING",     "NODE",         "ELEMENT",    "MATERIAL",       "ELASTIC",        "DENSITY",  "SOLID SECTION",
    "SHELL SECTION", "BEAM SECTION", "NSET",     "ELSET",          "STEP",           "END STEP", "STATIC",
    "DYNAMIC",     "HEAT TRANSFER", "BOUNDARY",  "CLOAD",          "DLOAD",          "DSLOAD",   "OUTPUT",
    "NODE OUTPUT", "ELEMENT OUTPUT", "NODE PRINT", "NODE FILE",    "EL PRINT",       "EL FILE",  "INCLUDE",
};

bool is_known(string_view kw) {
    for (auto k : kKnownKeywords)
        if (k == kw) return true;
    return false;
}

// The sorted, de-duplicated keyword lists are kept as sets while walking, so that a deck with
// millions of repeated keyword lines holds one entry per distinct text.
struct Builder {
    AbaqusInpSummary rec;
    std::set<std::string> materials, sections, steps, boundary, loads, outputs, unknown;
    std::set<std::string> visited;
};

enum class Counting { None, Node, Element };

// One deck being read: its text and its own keyword state.
struct Deck {
    std::string text;
    std::size_t pos = 0;
    std::string base;  // directory its relative includes resolve against
    Counting counting = Counting::None;
    bool in_step = false;
    bool title_pending = false;
};

std::string canonical_key(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string key(resolved);
    std::free(resolved);
    return key;
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Loads a deck unless it was visited; a null deck means "already read".
Result<std::unique_ptr<Deck>> open_deck(Builder& b, const std::string& path, std::string base) {
    if (!b.visited.insert(canonical_key(path)).second) return std::unique_ptr<Deck>();
    auto text = read_whole_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!text::is_valid_utf8(*text)) return std::unexpected(KorvaneError::io(std::string(kInvalidUtf8Text)));
    auto deck = std::make_unique<Deck>();
    deck->text = std::move(*text);
    deck->base = std::move(base);
    return deck;
}

struct KeywordLine {
    std::string keyword;
    std::optional<string_view> input, name, material;  // the last value of each parameter
};

KeywordLine parse_keyword_line(string_view body) {
    KeywordLine kl;
    bool have_keyword = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = body.find(',', start);
        string_view piece = text::trim_unicode(body.substr(start, comma == string_view::npos ? string_view::npos : comma - start));
        if (!piece.empty()) {
            if (!have_keyword) {
                kl.keyword = text::to_ascii_upper(piece);
                have_keyword = true;
            } else {
                std::size_t eq = piece.find('=');
                string_view pname = eq == string_view::npos ? piece : text::trim_unicode(piece.substr(0, eq));
                string_view value = eq == string_view::npos ? string_view() : text::trim_unicode(piece.substr(eq + 1));
                if (text::iequals_ascii(pname, "INPUT")) kl.input = value;
                else if (text::iequals_ascii(pname, "NAME")) kl.name = value;
                else if (text::iequals_ascii(pname, "MATERIAL")) kl.material = value;
            }
        }
        if (comma == string_view::npos) break;
        start = comma + 1;
    }
    return kl;
}

// Handles one keyword line; returns the path of a deck to read next, if the line includes one.
std::optional<std::pair<std::string, std::string>> keyword_line(Builder& b, Deck& d, string_view body) {
    KeywordLine kl = parse_keyword_line(body);
    const std::string& kw = kl.keyword;
    d.counting = kw == "NODE" ? Counting::Node : kw == "ELEMENT" ? Counting::Element : Counting::None;
    d.title_pending = false;

    if (kw == "STEP") {
        d.in_step = true;
    } else if (kw == "CLOAD" || kw == "DLOAD" || kw == "CFLUX" || kw == "DFLUX" || kw == "DSLOAD" ||
               kw == "TEMPERATURE") {
        b.loads.insert(kw);
    } else if (kw == "HEADING") {
        d.title_pending = true;
    } else if (kw == "INCLUDE") {
        if (kl.input) {
            std::string value(*kl.input);
            b.rec.includes.push_back(value);
            std::string resolved = text::join_path(d.base, value);
            if (is_regular_file(resolved)) {
                std::string base = text::parent_path(resolved).value_or(d.base);
                return std::make_pair(std::move(resolved), std::move(base));
            }
        }
    } else if (kw == "MATERIAL") {
        if (kl.name) b.materials.emplace(*kl.name);
    } else if (kw == "END STEP") {
        d.in_step = false;
    } else if (kw == "BOUNDARY") {
        b.boundary.insert(kw);
    } else if (kw.find("OUTPUT") != std::string::npos || kw.ends_with("PRINT") || kw.ends_with("FILE")) {
        b.outputs.insert(kw);
    } else if (kw.find("SECTION") != std::string::npos) {
        if (kl.material) b.sections.insert(kw + ":" + std::string(*kl.material));
        else b.sections.insert(kw);
    } else if (d.in_step && (kw == "STATIC" || kw == "DYNAMIC" || kw == "FREQUENCY" || kw == "HEAT TRANSFER")) {
        b.steps.insert(kw);
    } else if (!is_known(kw)) {
        b.unknown.insert(kw);
    }
    return std::nullopt;
}

// Where the first character of a line starts, skipping leading white space.
inline string_view trim_line_start(string_view line) {
    if (!line.empty()) {
        unsigned char c = static_cast<unsigned char>(line[0]);
        if (c > 0x20 && c < 0x80) return line;  // the common case: nothing to trim
    }
    return text::trim_unicode_start(line);
}

// Reads lines of `d` until its end (returns none) or until an include names a deck to read
// (returns its path and base directory; the deck resumes after that line later).
std::optional<std::pair<std::string, std::string>> run_deck(Builder& b, Deck& d) {
    const char* data = d.text.data();
    const std::size_t size = d.text.size();
    std::uint64_t nodes = 0, elements = 0;
    std::optional<std::pair<std::string, std::string>> include;
    while (d.pos < size) {
        const char* start = data + d.pos;
        const void* nl = std::memchr(start, '\n', size - d.pos);
        std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : size - d.pos;
        d.pos += len + (nl ? 1 : 0);
        string_view line = trim_line_start(string_view(start, len));
        if (line.empty()) continue;
        if (line[0] == '*') {
            if (line.size() >= 2 && line[1] == '*') continue;  // comment
            line = text::trim_unicode_end(line);
            include = keyword_line(b, d, line.substr(1));
            if (include) break;
            continue;
        }
        // A data line.
        if (d.title_pending && !b.rec.title) {
            b.rec.title = std::string(text::trim_unicode_end(line));
            d.title_pending = false;
        }
        if (d.counting == Counting::Node) ++nodes;
        else if (d.counting == Counting::Element) ++elements;
    }
    b.rec.node_count += nodes;
    b.rec.element_count += elements;
    return include;
}

std::vector<std::string> sorted_list(std::set<std::string>& s) {
    std::vector<std::string> out;
    out.reserve(s.size());
    for (auto it = s.begin(); it != s.end();) out.push_back(std::move(s.extract(it++).value()));
    return out;
}

}  // namespace

Result<AbaqusInpSummary> inspect_abaqus_inp(const std::string& path) {
    Builder b;
    // The include walk keeps an explicit stack of open decks rather than recursing, so that a
    // long chain of includes cannot exhaust the native stack.
    std::vector<std::unique_ptr<Deck>> stack;
    auto first = open_deck(b, path, text::parent_path(path).value_or(std::string()));
    if (!first) return std::unexpected(std::move(first.error()));
    if (*first) stack.push_back(std::move(*first));
    while (!stack.empty()) {
        Deck& d = *stack.back();
        auto include = run_deck(b, d);
        if (!include) {
            stack.pop_back();
            continue;
        }
        auto next = open_deck(b, include->first, std::move(include->second));
        if (!next) return std::unexpected(std::move(next.error()));
        if (*next) stack.push_back(std::move(*next));
    }
    AbaqusInpSummary& r = b.rec;
    r.materials = sorted_list(b.materials);
    r.sections = sorted_list(b.sections);
    r.steps = sorted_list(b.steps);
    r.boundary_keywords = sorted_list(b.boundary);
    r.load_keywords = sorted_list(b.loads);
    r.output_keywords = sorted_list(b.outputs);
    r.unknown_keywords = sorted_list(b.unknown);
    return std::move(b.rec);
}

}  // namespace korvane::parsers
