// The line filter of the AEDT reader. Project files are mostly long lines of encoded geometry
// that are never kept, so the hot loop is a memchr for the line end and a look at the first
// byte of the line. Only lines that start like a relevant line are decoded and trimmed; lines
// that straddle two blocks of data, or start with a non-ASCII byte (possibly Unicode white
// space or an invalid sequence), go through AedtLineAccumulator, which applies the same rules
// to the decoded text one piece at a time.

#include <array>
#include <cstring>

#include "core/parsers/hfss.hpp"
#include "core/support/text.hpp"

namespace korvane::parsers {

namespace {

using std::string_view;

constexpr string_view kPrefixes[] = {"$begin ", "$end ", "Version(", "VariableProp(", "PostProcessingVariableProp("};

constexpr string_view kKeys[] = {
    "ProjectName",
    "Product",
    "Name",
    "SolutionType",
    "DesignName",
    "Factory",
    "IsSolved",
    "BoundType",
    "SolutionTypeOption",
    "ProblemOption",
    "AmbientTemperature",
    "AmbientPressure",
    "AmbientRadiationTemperature",
    "'Default Fluid Material'",
    "'Default Solid Material'",
    "'Default Surface Material'",
    "'Thermal Condition'",
    "'Total Power'",
    "Temperature",
};

struct Pattern {
    string_view text;
    bool is_key;  // followed by "=" or ":="
};

// The patterns grouped by their first byte, so that a line is compared with the few that
// can match it.
struct PatternTable {
    std::array<std::vector<Pattern>, 256> by_first;
    std::array<bool, 256> first{};
    PatternTable() {
        for (auto p : kPrefixes) add({p, false});
        for (auto k : kKeys) add({k, true});
    }
    void add(Pattern p) {
        auto c = static_cast<unsigned char>(p.text[0]);
        by_first[c].push_back(p);
        first[c] = true;
    }
};

const PatternTable& patterns() {
    static const PatternTable table;
    return table;
}

// Length of the relevance pattern `s` starts with (a prefix, or a key with its "=" or ":="),
// 0 when none. All patterns are ASCII, so raw bytes and decoded text compare alike.
std::size_t relevant_pattern(string_view s) noexcept {
    if (s.empty()) return 0;
    for (const Pattern& p : patterns().by_first[static_cast<unsigned char>(s[0])]) {
        if (!s.starts_with(p.text)) continue;
        if (!p.is_key) return p.text.size();
        std::size_t k = p.text.size();
        if (s.size() > k && s[k] == '=') return k + 1;
        if (s.size() > k + 1 && s[k] == ':' && s[k + 1] == '=') return k + 2;
    }
    return 0;
}

// True when some longer text starting with `s` would match a pattern.
bool could_become_relevant(string_view s) noexcept {
    if (s.empty()) return true;
    for (const Pattern& p : patterns().by_first[static_cast<unsigned char>(s[0])]) {
        if (!p.is_key) {
            if (s.size() < p.text.size() && p.text.starts_with(s)) return true;
            continue;
        }
        std::size_t k = p.text.size();
        if (s.size() <= k && p.text.starts_with(s)) return true;
        if (s.size() == k + 1 && s.starts_with(p.text) && s[k] == ':') return true;
    }
    return false;
}

constexpr bool is_ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

constexpr bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

enum class Seq { Valid, Invalid, Incomplete };

// Decodes the UTF-8 sequence at p (p[0] >= 0x80, n >= 1). Valid: `len` bytes form `cp`.
// Invalid: the maximal ill-formed subpart is `len` bytes long (one U+FFFD replaces it).
// Incomplete: all n bytes begin a sequence that the next bytes may still complete.
Seq decode_seq(const unsigned char* p, std::size_t n, std::size_t& len, char32_t& cp) noexcept {
    unsigned char b0 = p[0];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2, cp = b0 & 0x1F;
    else if (b0 == 0xE0) need = 3, lo = 0xA0, cp = b0 & 0x0F;
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 3, cp = b0 & 0x0F;
    else if (b0 == 0xED) need = 3, hi = 0x9F, cp = b0 & 0x0F;
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 3, cp = b0 & 0x0F;
    else if (b0 == 0xF0) need = 4, lo = 0x90, cp = b0 & 0x07;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 4, cp = b0 & 0x07;
    else if (b0 == 0xF4) need = 4, hi = 0x8F, cp = b0 & 0x07;
    else {
        len = 1;
        return Seq::Invalid;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= n) {
            len = n;
            return Seq::Incomplete;
        }
        unsigned char b = p[i];
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
            len = i;
            return Seq::Invalid;
        }
        cp = cp << 6 | (b & 0x3F);
    }
    len = need;
    return Seq::Valid;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

bool is_relevant_aedt_line(std::string_view line) noexcept { return relevant_pattern(line) != 0; }

// ---- AedtLineAccumulator ----
//
// The decoded line with its leading white space removed is S; the retained line is S cut after
// its last non-white-space character (content_ bytes). The line is relevant when S starts with
// a pattern and content_ reaches at least the pattern's length (for "$begin " and "$end " this
// asks for a character after the space). Only the first cap_ bytes of S are stored: a line
// whose content goes beyond them cannot be retained anyway.

void AedtLineAccumulator::start(std::uint64_t cap) {
    phase_ = Phase::Leading;
    cap_ = cap;
    total_ = content_ = 0;
    pattern_ = 0;
    storing_ = true;
    stored_.clear();
    head_n_ = 0;
    carry_n_ = 0;
}

void AedtLineAccumulator::unit(const char* bytes, std::size_t n, bool space) {
    switch (phase_) {
        case Phase::Leading:
            if (space) return;
            phase_ = Phase::Head;
            [[fallthrough]];
        case Phase::Head:
        case Phase::Body:
            if (storing_) {
                if (total_ + n <= cap_) stored_.append(bytes, n);
                else storing_ = false;
            }
            total_ += n;
            if (!space) content_ = total_;
            if (phase_ == Phase::Head) {
                // The longest pattern is 29 bytes, so the head decides well before it fills.
                if (head_n_ + n <= sizeof head_) {
                    std::memcpy(head_ + head_n_, bytes, n);
                    head_n_ += n;
                }
                string_view head(head_, head_n_);
                if (std::size_t m = relevant_pattern(head)) {
                    pattern_ = m;
                    phase_ = Phase::Body;
                } else if (!could_become_relevant(head)) {
                    phase_ = Phase::Skip;
                    return;
                }
            }
            if (phase_ == Phase::Body && content_ > cap_ && content_ >= pattern_) phase_ = Phase::Doomed;
            return;
        case Phase::Skip:
        case Phase::Doomed:
            return;
    }
}

void AedtLineAccumulator::ascii_run(const unsigned char* p, std::size_t n) {
    std::size_t last = n;
    while (last > 0 && is_ascii_space(p[last - 1])) --last;
    if (storing_) {
        std::uint64_t room = cap_ - total_;
        std::size_t take = room < n ? static_cast<std::size_t>(room) : n;
        stored_.append(reinterpret_cast<const char*>(p), take);
        if (take < n) storing_ = false;
    }
    if (last > 0) content_ = total_ + last;
    total_ += n;
    if (content_ > cap_ && content_ >= pattern_) phase_ = Phase::Doomed;
}

void AedtLineAccumulator::feed(const char* data, std::size_t n) {
    auto p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    if (settled()) return;
    if (carry_n_ > 0) {
        // Finish the sequence the previous piece cut: at most 3 more bytes decide it.
        unsigned char tmp[8];
        std::memcpy(tmp, carry_, carry_n_);
        std::size_t more = n < 4 ? n : 4;
        std::memcpy(tmp + carry_n_, p, more);
        std::size_t len;
        char32_t cp;
        Seq s = decode_seq(tmp, carry_n_ + more, len, cp);
        if (s == Seq::Incomplete) {
            std::memcpy(carry_ + carry_n_, p, n);  // n < 3 here: the carry stays under 4 bytes
            carry_n_ += n;
            return;
        }
        if (s == Seq::Valid) unit(reinterpret_cast<const char*>(tmp), len, is_unicode_space(cp));
        else unit(kReplacement, 3, false);
        // The carry begins a valid sequence, so its whole self belongs to this one.
        i = len - carry_n_;
        carry_n_ = 0;
    }
    while (i < n && !settled()) {
        if (p[i] < 0x80) {
            if (phase_ != Phase::Body) {
                // Until the head decides, byte by byte: most lines are settled within a few bytes.
                unit(reinterpret_cast<const char*>(p + i), 1, is_ascii_space(p[i]));
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            while (j < n && p[j] < 0x80) ++j;
            ascii_run(p + i, j - i);
            i = j;
            continue;
        }
        std::size_t len;
        char32_t cp;
        Seq s = decode_seq(p + i, n - i, len, cp);
        if (s == Seq::Incomplete) {
            std::memcpy(carry_, p + i, len);
            carry_n_ = len;
            return;
        }
        if (s == Seq::Valid) unit(reinterpret_cast<const char*>(p + i), len, is_unicode_space(cp));
        else unit(kReplacement, 3, false);
        i += len;
    }
}

AedtLineAccumulator::Outcome AedtLineAccumulator::finish() {
    // A sequence cut by the end of the line is one ill-formed subpart.
    if (carry_n_ > 0) unit(kReplacement, 3, false);
    carry_n_ = 0;
    switch (phase_) {
        case Phase::Doomed: return Outcome::Truncate;
        case Phase::Body:
            if (content_ < pattern_) return Outcome::Drop;
            return content_ <= cap_ ? Outcome::Keep : Outcome::Truncate;
        default: return Outcome::Drop;
    }
}

// ---- AedtLineFilter ----

std::uint64_t AedtLineFilter::cap() const noexcept {
    // A line fits when retained + line + 1 <= max_bytes; relevant lines are never empty.
    return retained_.size() < max_bytes_ ? max_bytes_ - retained_.size() - 1 : 0;
}

void AedtLineFilter::settle(AedtLineAccumulator::Outcome outcome) {
    if (outcome == AedtLineAccumulator::Outcome::Keep) {
        retained_.append(acc_.kept());
        retained_.push_back('\n');
    } else if (outcome == AedtLineAccumulator::Outcome::Truncate) {
        truncated_ = true;
    }
}

void AedtLineFilter::whole_line(const char* begin, const char* end) {
    auto p = reinterpret_cast<const unsigned char*>(begin);
    auto e = reinterpret_cast<const unsigned char*>(end);
    while (p < e && is_ascii_space(*p)) ++p;
    if (p == e) return;
    if (*p < 0x80) {
        if (!patterns().first[*p]) return;
        string_view v(reinterpret_cast<const char*>(p), static_cast<std::size_t>(e - p));
        std::size_t m = relevant_pattern(v);
        if (m == 0) return;
        if (text::is_valid_utf8(v)) {
            string_view t = text::trim_unicode_end(v);
            if (t.size() < m) return;  // "$begin " or "$end " with nothing after the space
            if (t.size() <= cap()) {
                retained_.append(t);
                retained_.push_back('\n');
            } else {
                truncated_ = true;
            }
            return;
        }
    }
    // Leading non-ASCII bytes (white space or not) or invalid UTF-8: decode on the way.
    acc_.start(cap());
    acc_.feed(reinterpret_cast<const char*>(p), static_cast<std::size_t>(e - p));
    settle(acc_.finish());
}

void AedtLineFilter::feed(const char* data, std::size_t n) {
    const char* p = data;
    const char* end = data + n;
    if (partial_) {
        auto nl = static_cast<const char*>(std::memchr(p, '\n', n));
        const char* seg = nl ? nl : end;
        if (!acc_.settled()) acc_.feed(p, static_cast<std::size_t>(seg - p));
        if (!nl) return;
        partial_ = false;
        settle(acc_.finish());
        p = nl + 1;
    }
    while (p < end) {
        auto nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!nl) {
            partial_ = true;
            acc_.start(cap());
            acc_.feed(p, static_cast<std::size_t>(end - p));
            return;
        }
        whole_line(p, nl);
        p = nl + 1;
    }
}

void AedtLineFilter::finish() {
    if (!partial_) return;
    partial_ = false;
    settle(acc_.finish());
}

}  // namespace korvane::parsers
