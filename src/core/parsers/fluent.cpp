#include "core/parsers/readers.hpp"

namespace korvane::parsers {

// Placeholder until this format's reader lands.
Result<FluentHdf5Summary> inspect_fluent_hdf5(const std::string&) {
    return std::unexpected(KorvaneError::msg("the fluent-hdf5 reader is not available in this build"));
}

}  // namespace korvane::parsers
