#include "core/support/json_writer.hpp"

#include <charconv>
#include <cstring>

#include "core/support/text.hpp"

namespace korvane {

namespace {

std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The last n < 8 bytes, padded with bytes that need no escaping.
std::uint64_t load_tail(const char* p, std::size_t n) {
    std::uint64_t w = 0x6161616161616161ULL;
    std::memcpy(&w, p, n);
    return w;
}

// Whether any of the eight bytes is a control character, '"' or '\\' (the bytes from 0x80 up
// pass unchanged).
bool needs_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

}  // namespace

void JsonWriter::key(std::string_view k) {
    comma();
    escaped(k);
    out_.push_back(':');
    first_ = true;  // the value follows the colon without a comma
}

void JsonWriter::string(std::string_view s) {
    comma();
    if (text::is_valid_utf8(s)) {
        escaped(s);
    } else {
        escaped(text::lossy_utf8(s));
    }
}

void JsonWriter::escaped(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out_.push_back('"');
    std::size_t run = 0;
    std::size_t i = 0;
    for (;;) {
        // Eight bytes at a time while none of them needs escaping (most texts have none).
        while (i + 8 <= s.size() && !needs_escape(load8(s.data() + i))) i += 8;
        if (i < s.size() && s.size() - i < 8 && !needs_escape(load_tail(s.data() + i, s.size() - i))) i = s.size();
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i++]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(s.data() + run, i - 1 - run);
        run = i;
        switch (c) {
            case '"': out_.append("\\\""); break;
            case '\\': out_.append("\\\\"); break;
            case '\n': out_.append("\\n"); break;
            case '\r': out_.append("\\r"); break;
            case '\t': out_.append("\\t"); break;
            case '\b': out_.append("\\b"); break;
            case '\f': out_.append("\\f"); break;
            default:
                out_.append("\\u00");
                out_.push_back(hex[c >> 4]);
                out_.push_back(hex[c & 15]);
        }
    }
    out_.append(s.data() + run, s.size() - run);
    out_.push_back('"');
}

void JsonWriter::uint(std::uint64_t v) {
    comma();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void JsonWriter::sint(std::int64_t v) {
    comma();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

}  // namespace korvane
