#pragma once

#include "core/schema/hfss.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

// Filled in when this format's reader is built.
struct CompactHfssAedtSummary {
    KORVANE_NO_FIELDS
};

inline CompactHfssAedtSummary compact_hfss(const HfssAedtSummary&) { return {}; }

}  // namespace korvane
