#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/common.hpp"
#include "core/schema/record.hpp"

namespace korvane {

// Filled in when this format's reader is built.
struct FlothermPackSummary {
    KORVANE_NO_FIELDS
};

}  // namespace korvane
