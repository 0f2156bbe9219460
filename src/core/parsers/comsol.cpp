#include "core/parsers/readers.hpp"

namespace korvane::parsers {

// Placeholder until this format's reader lands.
Result<ComsolMphSummary> inspect_comsol_mph(const std::string&) {
    return std::unexpected(KorvaneError::msg("the comsol-mph reader is not available in this build"));
}

}  // namespace korvane::parsers
