#pragma once

#include "core/schema/icepak.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

// Filled in when this format's reader is built.
struct CompactIcepakTzrSummary {
    KORVANE_NO_FIELDS
};

inline CompactIcepakTzrSummary compact_icepak(const IcepakTzrSummary&) { return {}; }

}  // namespace korvane
