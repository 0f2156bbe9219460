#include "core/parsers/readers.hpp"

namespace korvane::parsers {

// Placeholder until this format's reader lands.
Result<FlothermFloxmlSummary> inspect_flotherm_floxml(const std::string&, std::uint64_t) {
    return std::unexpected(KorvaneError::msg("the flotherm-floxml reader is not available in this build"));
}

}  // namespace korvane::parsers
