#pragma once

#include "core/schema/pack.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

// Filled in when this format's reader is built.
struct CompactFlothermPackSummary {
    KORVANE_NO_FIELDS
};

inline CompactFlothermPackSummary compact_pack(const FlothermPackSummary&) { return {}; }

}  // namespace korvane
