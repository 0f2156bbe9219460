#pragma once

#include "core/schema/mechanical.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

// Filled in when this format's reader is built.
struct CompactMechanicalMechdbSummary {
    KORVANE_NO_FIELDS
};

inline CompactMechanicalMechdbSummary compact_mechanical(const MechanicalMechdbSummary&) { return {}; }

}  // namespace korvane
