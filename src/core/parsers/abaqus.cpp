// Abaqus input decks: one pass over the lines of each deck, following *INCLUDE lines depth
// first. Only keyword lines are parsed; data lines are merely counted, so the hot loop finds
// line ends 64 bytes at a time and looks at each line's first byte.

#include <emmintrin.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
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

// Decks open at once along an include chain; deeper, the oldest open deck is read ahead and closed.
constexpr std::size_t kMaxOpenDecks = 32;

// One deck being read: streamed through a buffer that stays in cache, checked as UTF-8 as it
// arrives, with its own keyword state.
struct Deck {
    static constexpr std::size_t kChunk = 256 * 1024;

    Fd fd;                 // closed once the rest of the deck is in `buf` (see drain)
    std::string buf;       // [begin, end) unprocessed bytes; [begin, valid) checked UTF-8
    std::size_t begin = 0, valid = 0, end = 0;
    std::size_t chunk = kChunk;  // read size: a smaller deck is read whole into a buffer of its size
    bool eof = false;
    std::string base;      // directory its relative includes resolve against
    Counting counting = Counting::None;
    bool in_step = false;
    bool title_pending = false;
};

std::string canonical_key(const std::string& path) {
    char* resolved = has_nul(path) ? nullptr : realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string key(resolved);
    std::free(resolved);
    return key;
}

// Length of the prefix of [p, p+n) that is checked valid UTF-8, holding back a sequence that
// the end of the data cuts short (the next read completes it); none when ill-formed.
std::optional<std::size_t> valid_prefix(const char* p, std::size_t n) {
    std::size_t i = 0;
    auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
    while (i + 64 <= n &&
           _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(load(i), load(i + 16)), _mm_or_si128(load(i + 32), load(i + 48)))) == 0)
        i += 64;
    while (i + 16 <= n && _mm_movemask_epi8(load(i)) == 0) i += 16;
    std::size_t tail = n;
    for (std::size_t back = 1; back <= 3 && back <= n - i; ++back) {
        unsigned char c = static_cast<unsigned char>(p[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back for its lead
        std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (need > back) tail = n - back;
        break;
    }
    if (!text::is_valid_utf8(std::string_view(p + i, tail - i))) return std::nullopt;
    return tail;
}

// Reads the next chunk into the deck's buffer; keeps the unprocessed bytes.
Result<void> fill(Deck& d) {
    if (d.begin > 0) {
        std::memmove(d.buf.data(), d.buf.data() + d.begin, d.end - d.begin);
        d.valid -= d.begin;
        d.end -= d.begin;
        d.begin = 0;
    }
    if (d.buf.size() - d.end < d.chunk / 2 + 1) d.buf.resize(std::max(d.buf.size() * 2, d.end + d.chunk));
    std::size_t room = d.buf.size() - d.end;
    auto got = read_some(d.fd.get(), d.buf.data() + d.end, room);
    if (!got) return std::unexpected(std::move(got.error()));
    d.end += *got;
    if (*got < room) d.eof = true;  // read_some stops short only at the end
    auto ok = valid_prefix(d.buf.data() + d.valid, d.end - d.valid);
    if (!ok || (d.eof && d.valid + *ok != d.end))
        return std::unexpected(KorvaneError::io(std::string(kInvalidUtf8Text)));
    d.valid += *ok;
    if (d.eof) d.fd.reset();
    return {};
}

// Keeps no more of a deck's buffer than its unprocessed bytes (give or take half) while the
// decks it includes are read, so that an include chain holds the decks' own text and not one
// read buffer per deck. Each shrink at least halves the buffer, so the copies it makes add up
// to no more than the bytes read.
void shrink(Deck& d) {
    std::size_t live = d.end - d.begin;
    if (d.buf.size() <= 2 * live) return;
    d.buf = std::string(d.buf.data() + d.begin, live);
    d.valid -= d.begin;
    d.end = live;
    d.begin = 0;
}

// Reads the rest of a deck into its buffer and closes its file, so that a long chain of
// includes does not hold one descriptor per deck.
Result<void> drain(Deck& d) {
    while (!d.eof)
        if (auto r = fill(d); !r) return r;
    shrink(d);
    return {};
}

// Loads a deck unless it was visited; a null deck means "already read".
Result<std::unique_ptr<Deck>> open_deck(Builder& b, const std::string& path, std::string base) {
    if (!b.visited.insert(canonical_key(path)).second) return std::unique_ptr<Deck>();
    auto fd = open_read(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto deck = std::make_unique<Deck>();
    // A regular file is read with a buffer of its size (one byte more, so that the first read
    // also finds the end) up to the chunk size: a small deck costs no more than its text.
    struct stat st;
    if (fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) < Deck::kChunk)
        deck->chunk = std::size_t(st.st_size) + 1;
    deck->fd = std::move(*fd);
    deck->buf.resize(deck->chunk);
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

// Positions of the line feeds among 64 bytes, as bits.
inline std::uint64_t newline_mask(const char* p) {
    const __m128i nl = _mm_set1_epi8('\n');
    auto m = [&](int k) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), nl))));
    };
    return m(0) | m(1) << 16 | m(2) << 32 | m(3) << 48;
}

// Handles one line [s, e) of a deck; returns an include to read next, if the line names one.
// Data lines that begin with a visible ASCII character other than "*" are the bulk of a deck
// and take the first branch.
inline std::optional<std::pair<std::string, std::string>> handle_line(Builder& b, Deck& d, const char* s,
                                                                       const char* e, std::uint64_t& nodes,
                                                                       std::uint64_t& elements) {
    string_view line(s, static_cast<std::size_t>(e - s));
    unsigned char c = line.empty() ? 0 : static_cast<unsigned char>(line[0]);
    if (!(c > 0x20 && c < 0x80 && c != '*')) {
        line = text::trim_unicode_start(line);
        if (line.empty()) return std::nullopt;
        if (line[0] == '*') {
            if (line.size() >= 2 && line[1] == '*') return std::nullopt;  // comment
            return keyword_line(b, d, text::trim_unicode_end(line).substr(1));
        }
    }
    if (d.title_pending && !b.rec.title) {
        b.rec.title = std::string(text::trim_unicode_end(line));
        d.title_pending = false;
    }
    if (d.counting == Counting::Node) ++nodes;
    else if (d.counting == Counting::Element) ++elements;
    return std::nullopt;
}

// Reads lines of `d` until its end (returns none) or until an include names a deck to read
// (returns its path and base directory; the deck resumes after that line later).
Result<std::optional<std::pair<std::string, std::string>>> run_deck(Builder& b, Deck& d) {
    std::uint64_t nodes = 0, elements = 0;
    std::optional<std::pair<std::string, std::string>> include;
    auto flush = [&] {
        b.rec.node_count += nodes;
        b.rec.element_count += elements;
    };
    for (;;) {
        const char* data = d.buf.data();
        std::size_t pos = d.begin;
        // Whole 64-byte blocks first, then the rest of the checked bytes one at a time.
        while (pos < d.valid) {
            std::uint64_t mask;
            std::size_t width;
            if (pos + 64 <= d.valid) {
                mask = newline_mask(data + pos);
                width = 64;
            } else {
                mask = data[pos] == '\n' ? 1 : 0;
                width = 1;
            }
            while (mask) {
                const char* nl = data + pos + std::countr_zero(mask);
                mask &= mask - 1;
                include = handle_line(b, d, data + d.begin, nl, nodes, elements);
                d.begin = static_cast<std::size_t>(nl - data) + 1;
                if (include) {
                    flush();
                    return include;
                }
            }
            pos += width;
        }
        if (d.eof) {
            if (d.begin < d.end) include = handle_line(b, d, data + d.begin, data + d.end, nodes, elements);
            d.begin = d.end;
            flush();
            return include;
        }
        if (auto r = fill(d); !r) {
            flush();
            return std::unexpected(std::move(r.error()));
        }
    }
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
    // A deck's failure is reported as a reader that reads each deck whole on opening would:
    // a failure in an including deck's unread rest comes first.
    auto fail = [&](KorvaneError err) -> Result<AbaqusInpSummary> {
        for (auto& deck : stack)
            if (auto r = drain(*deck); !r) return std::unexpected(std::move(r.error()));
        return std::unexpected(std::move(err));
    };
    auto first = open_deck(b, path, text::parent_path(path).value_or(std::string()));
    if (!first) return std::unexpected(std::move(first.error()));
    stack.push_back(std::move(*first));
    // No deck below this index has its file open: the search for the oldest open deck starts
    // here, so that a long chain is not searched from its bottom at every include.
    std::size_t closed_below = 0;
    while (!stack.empty()) {
        Deck& d = *stack.back();
        auto include = run_deck(b, d);
        if (!include) {
            stack.pop_back();
            return fail(std::move(include.error()));
        }
        if (!*include) {
            stack.pop_back();
            closed_below = std::min(closed_below, stack.size());
            continue;
        }
        auto next = open_deck(b, (*include)->first, std::move((*include)->second));
        if (!next) return fail(std::move(next.error()));
        if (!*next) continue;
        shrink(d);
        if (stack.size() >= kMaxOpenDecks) {
            while (closed_below < stack.size() && !stack[closed_below]->fd) ++closed_below;
            if (closed_below < stack.size())
                if (auto r = drain(*stack[closed_below]); !r) return fail(std::move(r.error()));
        }
        stack.push_back(std::move(*next));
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
