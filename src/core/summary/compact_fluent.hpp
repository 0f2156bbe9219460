#pragma once

#include "core/schema/fluent.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

// Filled in when this format's reader is built.
struct CompactFluentHdf5Summary {
    KORVANE_NO_FIELDS
};

inline CompactFluentHdf5Summary compact_fluent(const FluentHdf5Summary&) { return {}; }

}  // namespace korvane
