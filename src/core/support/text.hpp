#pragma once
// Text helpers shared by every reader: UTF-8 checking and lossy decoding, Unicode and XML
// white-space trimming, ASCII case folding, and the path-component rules that detection,
// pattern matching and "file_name" rely on. Paths are raw bytes in std::string.

#include <optional>
#include <string>
#include <string_view>

namespace korvane::text {

// True when the bytes are well-formed UTF-8 (ASCII runs are checked a word at a time).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart by one U+FFFD.
// Valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);
// Appends lossy_utf8(bytes) to out.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// White space as Unicode's White_Space property has it; `text` must be valid UTF-8.
std::string_view trim_unicode(std::string_view text) noexcept;
std::string_view trim_unicode_start(std::string_view text) noexcept;
std::string_view trim_unicode_end(std::string_view text) noexcept;

// XML white space: space, tab, carriage return, line feed.
constexpr bool is_xml_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
std::string_view trim_xml(std::string_view text) noexcept;

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
constexpr char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// The final component of a path once trailing separators and "." components are dropped;
// none for "", "/", "." and paths ending in "..".
std::optional<std::string_view> last_component(std::string_view path) noexcept;
// The last component as text, ASCII-lower-cased: what detection and patterns compare.
std::optional<std::string> lowered_file_name(std::string_view path);
// The "file_name" of a result: the last component's text, or the whole path's text.
std::string file_name_text(std::string_view path);

// The path without its last component; none for "" and "/", "" for a bare name.
std::optional<std::string> parent_path(std::string_view path);
// `rel` when absolute, else `base` and `rel` joined by one "/" (none added after a "/").
std::string join_path(std::string_view base, std::string_view rel);

}  // namespace korvane::text
