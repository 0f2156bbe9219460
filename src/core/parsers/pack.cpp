#include "core/parsers/readers.hpp"

namespace korvane::parsers {

// Placeholder until this format's reader lands.
Result<FlothermPackSummary> inspect_flotherm_pack(const std::string&, std::uint64_t) {
    return std::unexpected(KorvaneError::msg("the flotherm-pack reader is not available in this build"));
}

}  // namespace korvane::parsers
