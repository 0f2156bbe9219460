#pragma once

#include "core/schema/floxml.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

// Filled in when this format's reader is built.
struct CompactFlothermFloxmlSummary {
    KORVANE_NO_FIELDS
};

inline CompactFlothermFloxmlSummary compact_floxml(const FlothermFloxmlSummary&) { return {}; }

}  // namespace korvane
