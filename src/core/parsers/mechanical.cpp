#include "core/parsers/readers.hpp"

namespace korvane::parsers {

// Placeholder until this format's reader lands.
Result<MechanicalMechdbSummary> inspect_mechanical_mechdb(const std::string&, std::uint64_t) {
    return std::unexpected(KorvaneError::msg("the ansys-mechanical reader is not available in this build"));
}

}  // namespace korvane::parsers
