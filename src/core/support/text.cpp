/*
 * Checks and repairs UTF-8, trims Unicode and XML white space, folds ASCII case, and splits byte
 * paths into components. is_valid_utf8 and append_lossy_utf8 share one scan: sixteen-byte
 * all-ASCII chunks are skipped at once, single ASCII bytes step by one, and decode_one judges each
 * multi-byte sequence. The trim functions decode with scalar_at instead, which checks no
 * continuation bytes and so relies on valid input. The path helpers all start from strip_trailing,
 * so "a/b/./" and "a/b" give the same last component and parent.
 */
#include "core/support/text.hpp"

#include <cstdint>
#include <cstring>

namespace korvane::text {
namespace {

// Length of the well-formed sequence starting at p (at most n bytes available), or 0 when
// the bytes there are ill-formed; `consumed` then says how many bytes form the maximal
// ill-formed subpart that one U+FFFD replaces.
inline std::size_t decode_one(const unsigned char* p, std::size_t n, std::size_t& consumed) noexcept {
    unsigned char b0 = p[0];
    if (b0 < 0x80) { consumed = 1; return 1; }
    std::size_t len;
    // lo and hi bound only the second byte: E0 needs A0 or more (no overlong forms), ED stops at
    // 9F (no surrogates), F0 needs 90 or more, and F4 stops at 8F (nothing above U+10FFFF); C0, C1
    // and F5 to FF reach the else branch as one-byte errors.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) { len = 3; lo = 0xA0; }
    else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
    else if (b0 == 0xED) { len = 3; hi = 0x9F; }
    else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
    else if (b0 == 0xF0) { len = 4; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    else if (b0 == 0xF4) { len = 4; hi = 0x8F; }
    else { consumed = 1; return 0; }
    std::size_t i = 1;
    for (; i < len; ++i) {
        // Input that ends mid-sequence makes the bytes seen so far one ill-formed subpart: "E2 82"
        // at the end gives consumed 2 and a single U+FFFD.
        if (i >= n) { consumed = i; return 0; }
        unsigned char b = p[i];
        // consumed excludes the offending byte so it is examined again as a lead byte: for "E2
        // 41", consumed is 1 and the 'A' is kept.
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) { consumed = i; return 0; }
    }
    consumed = len;
    return len;
}

inline bool ascii_word(const unsigned char* p) noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    // OR-ing both words and masking every high bit tests all sixteen bytes in one comparison;
    // memcpy makes unaligned input readable.
    return ((a | b) & 0x8080808080808080ULL) == 0;
}

// Decodes the UTF-8 scalar at p (n bytes available); returns its length. A sequence cut by
// the end reads as one non-space byte, so invalid text never leads past the end.
inline std::size_t scalar_at(const unsigned char* p, std::size_t n, char32_t& cp) noexcept {
    unsigned char b0 = p[0];
    if (b0 < 0x80) { cp = b0; return 1; }
    // Stray continuation bytes 80 to BF fall into the two-byte case here; only a sequence longer
    // than the bytes left is caught, and its U+FFFD is not space, so trimming stops on it.
    std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (need > n) { cp = 0xFFFD; return 1; }
    if (b0 < 0xE0) { cp = char32_t(b0 & 0x1F) << 6 | (p[1] & 0x3F); return 2; }
    if (b0 < 0xF0) { cp = char32_t(b0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F); return 3; }
    cp = char32_t(b0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    return 4;
}

constexpr bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        // i + 16 <= n keeps ascii_word's two eight-byte reads inside the input.
        if (i + 16 <= n && ascii_word(p + i)) { i += 16; continue; }
        if (p[i] < 0x80) { ++i; continue; }
        std::size_t consumed;
        if (decode_one(p + i, n - i, consumed) == 0) return false;
        i += consumed;
    }
    return true;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0, run = 0;  // [run, i) is valid and not yet copied
    while (i < n) {
        if (i + 16 <= n && ascii_word(p + i)) { i += 16; continue; }
        if (p[i] < 0x80) { ++i; continue; }
        std::size_t consumed;
        if (decode_one(p + i, n - i, consumed) != 0) { i += consumed; continue; }
        // Valid bytes since run are copied before each replacement: "ab FF cd" appends "ab", then
        // U+FFFD, sets run to 3 and leaves "cd" for the final append.
        out.append(bytes.data() + run, i - run);
        out.append("\xEF\xBF\xBD");
        i += consumed;
        run = i;
    }
    // For valid input run stays 0, so the whole input is copied in one append and comes back
    // unchanged.
    out.append(bytes.data() + run, n - run);
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_lossy_utf8(out, bytes);
    return out;
}

std::string_view trim_unicode_start(std::string_view t) noexcept {
    auto p = reinterpret_cast<const unsigned char*>(t.data());
    std::size_t i = 0;
    while (i < t.size()) {
        char32_t cp;
        std::size_t len = scalar_at(p + i, t.size() - i, cp);
        if (!is_unicode_space(cp)) break;
        i += len;
    }
    return t.substr(i);
}

std::string_view trim_unicode_end(std::string_view t) noexcept {
    auto p = reinterpret_cast<const unsigned char*>(t.data());
    std::size_t end = t.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (p[start] & 0xC0) == 0x80) --start;
        char32_t cp;
        scalar_at(p + start, end - start, cp);
        if (!is_unicode_space(cp)) break;
        end = start;
    }
    return t.substr(0, end);
}

std::string_view trim_unicode(std::string_view t) noexcept { return trim_unicode_end(trim_unicode_start(t)); }

std::string_view trim_xml(std::string_view t) noexcept {
    std::size_t b = 0, e = t.size();
    while (b < e && is_xml_space(t[b])) ++b;
    while (e > b && is_xml_space(t[e - 1])) --e;
    return t.substr(b, e - b);
}

std::string to_ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string to_ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

namespace {
// Drops trailing separators and "." components, keeping a lone leading "/".
std::string_view strip_trailing(std::string_view p) noexcept {
    for (;;) {
        // A trailing "/." loses only its dot here; the next pass drops the slash. Size 1 is never
        // cut, so "/" and "." survive for the callers to reject.
        if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        else if (p.size() > 1 && p.ends_with("/.")) p.remove_suffix(1);
        else return p;
    }
}
}  // namespace

std::optional<std::string_view> last_component(std::string_view path) noexcept {
    std::string_view p = strip_trailing(path);
    std::size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

std::optional<std::string> lowered_file_name(std::string_view path) {
    auto name = last_component(path);
    if (!name) return std::nullopt;
    std::string t = lossy_utf8(*name);
    for (char& c : t) c = ascii_lower(c);
    return t;
}

std::string file_name_text(std::string_view path) {
    auto name = last_component(path);
    // "", "/" and paths ending in ".." have no last component, so their whole text is used.
    return lossy_utf8(name ? *name : path);
}

std::optional<std::string> parent_path(std::string_view path) {
    std::string_view p = strip_trailing(path);
    if (p.empty() || p == "/") return std::nullopt;
    std::size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = p.substr(0, slash);
    // Stripping again turns "a//b" into "a"; "/b" leaves an empty parent, which becomes "/".
    parent = strip_trailing(parent);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

std::string join_path(std::string_view base, std::string_view rel) {
    // A base that ends in "/" gets no second one: "a/" and "b" give "a/b".
    if (rel.starts_with('/') || base.empty()) return std::string(rel);
    std::string out(base);
    if (!out.ends_with('/')) out.push_back('/');
    out.append(rel);
    return out;
}

}  // namespace korvane::text
