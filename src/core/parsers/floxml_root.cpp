#include "core/parsers/readers.hpp"

namespace korvane::parsers {

// Placeholder until the XML reader lands: no ".xml" file is recognised.
bool has_flotherm_root(const std::string&) { return false; }

}  // namespace korvane::parsers
