#pragma once

#include "core/schema/comsol.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

// Filled in when this format's reader is built.
struct CompactComsolMphSummary {
    KORVANE_NO_FIELDS
};

inline CompactComsolMphSummary compact_comsol(const ComsolMphSummary&) { return {}; }

}  // namespace korvane
