#include "hdf5/texts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace korvane::hdf5 {

namespace {

// Both bounds are inclusive. The binary search in needs_escape assumes the table is sorted by
// `first` and its ranges do not overlap.
struct Range {
    char32_t first, last;
};
constexpr Range kEscapeRanges[] = {
#include "escape_table.inc"
};

bool needs_escape(char32_t c) {
    // ASCII is settled without the table: only the C0 controls and DEL are not printable.
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    // upper_bound finds the first range that starts after c, so only the range before it can
    // contain c. With ranges {10,20} and {30,30}, c = 25 finds {30,30}; the previous range ends at
    // 20, so c is not escaped.
    auto it = std::upper_bound(std::begin(kEscapeRanges), std::end(kEscapeRanges), c,
                               [](char32_t v, const Range& r) { return v < r.first; });
    return it != std::begin(kEscapeRanges) && c <= std::prev(it)->last;
}

// 24 bytes hold any 64-bit integer in decimal, which needs at most 20 digits plus a sign.
void append_int(std::string& out, auto v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Lower-case hex with no leading zeros, so U+200B gives "200b".
void append_hex(std::string& out, char32_t v) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(v), 16);
    out.append(buf, r.ptr);
}

// Decodes one code point of valid UTF-8 at s[i] and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        i += 1;
        return c;
    }
    if (c < 0xE0) {
        char32_t v = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        i += 2;
        return v;
    }
    if (c < 0xF0) {
        char32_t v = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        i += 3;
        return v;
    }
    char32_t v = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    i += 4;
    return v;
}

// Items are joined with ", " inside brackets; an empty vector gives "[]".
template <class T, class F>
void append_list(std::string& out, const std::vector<T>& items, F&& one) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(", ");
        one(items[i]);
    }
    out.push_back(']');
}

}  // namespace

// to_chars without a precision gives the shortest text that reads back to the same double. In the
// fixed range, 3 becomes "3" and then "3.0", and -0.0 becomes "-0.0". Elsewhere, 1e20 comes out of
// the library as "1e+20" and is written "1e20".
void append_f64(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
        return;
    }
    char buf[64];
    double a = std::fabs(v);
    if (a == 0 || (a >= 1e-4 && a < 1e16)) {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
        out.append(digits);
        if (digits.find('.') == std::string_view::npos) out.append(".0");
        return;
    }
    // Shortest digits in exponent form, "2.5e-05" from the library becomes "2.5e-5".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    std::size_t e = s.find('e');
    out.append(s.substr(0, e + 1));
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
        if (exp.front() == '-') out.push_back('-');
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out.append(exp);
}

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t c = next_code_point(text, i);
        switch (c) {
            case '\\': out.append("\\\\"); continue;
            case '"': out.append("\\\""); continue;
            case '\t': out.append("\\t"); continue;
            case '\r': out.append("\\r"); continue;
            case '\n': out.append("\\n"); continue;
            case '\0': out.append("\\0"); continue;
            default: break;
        }
        if (needs_escape(c)) {
            out.append("\\u{");
            append_hex(out, c);
            out.push_back('}');
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out.push_back('"');
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

// The single-value kinds read element 0 with at(), which throws std::out_of_range on an empty
// vector. I64 and I64Array read the stored bits as signed, so all ones give "I64(-1)". A
// default-constructed value gives "I64Array([])".
std::string value_text(const AttributeValue& value) {
    using Kind = AttributeValue::Kind;
    std::string out;
    auto signed_int = [&](std::uint64_t bits) { append_int(out, static_cast<std::int64_t>(bits)); };
    auto one_float = [&](double v) { append_f64(out, v); };
    auto one_string = [&](const std::string& s) { append_quoted(out, s); };
    switch (value.kind) {
        case Kind::U64:
            out.append("U64(");
            append_int(out, value.ints.at(0));
            break;
        case Kind::I64:
            out.append("I64(");
            signed_int(value.ints.at(0));
            break;
        case Kind::F64:
            out.append("F64(");
            append_f64(out, value.floats.at(0));
            break;
        case Kind::String:
            out.append("String(");
            append_quoted(out, value.strings.at(0));
            break;
        case Kind::I64Array:
            out.append("I64Array(");
            append_list(out, value.ints, signed_int);
            break;
        case Kind::F64Array:
            out.append("F64Array(");
            append_list(out, value.floats, one_float);
            break;
        case Kind::StringArray:
            out.append("StringArray(");
            append_list(out, value.strings, one_string);
            break;
    }
    out.push_back(')');
    return out;
}

}  // namespace korvane::hdf5
