#include "core/parsers/readers.hpp"

namespace korvane::parsers {

// Placeholder until this format's reader lands.
Result<HfssAedtSummary> inspect_hfss_aedt(const std::string&, std::uint64_t) {
    return std::unexpected(KorvaneError::msg("the hfss-aedt reader is not available in this build"));
}

}  // namespace korvane::parsers
