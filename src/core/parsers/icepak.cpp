#include "core/parsers/readers.hpp"

namespace korvane::parsers {

// Placeholder until this format's reader lands.
Result<IcepakTzrSummary> inspect_icepak_tzr(const std::string&, std::uint64_t) {
    return std::unexpected(KorvaneError::msg("the icepak-tzr reader is not available in this build"));
}

}  // namespace korvane::parsers
