#pragma once
// Element names as the FloXML support compares them.

#include <string>
#include <string_view>

namespace korvane::parsers {

// The local name of a raw XML element name: the text after the last ":" (the whole name when
// there is none, empty when it ends in ":"), decoded as UTF-8 with each invalid sequence
// replaced by U+FFFD. No namespace is resolved; the prefix is simply dropped.
std::string local_name(std::string_view raw);

}  // namespace korvane::parsers
