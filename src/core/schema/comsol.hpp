#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/common.hpp"
#include "core/schema/record.hpp"

namespace korvane {

// The inventory of a COMSOL model archive: the file-version texts, the model information, the
// parameters and tags of the model members, the licences used, the bytes per size bucket and
// the sorted names of all members.
struct ComsolMphSummary {
    std::optional<std::string> schema;
    std::optional<std::string> saved_in;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> comsol_version;
    std::optional<std::string> node_type;
    std::optional<bool> is_runnable;
    std::vector<NamedValue> parameters;
    std::vector<std::string> physics_tags;
    std::vector<std::string> study_tags;
    std::vector<std::string> material_tags;
    std::vector<std::string> used_licenses;
    std::vector<SizeBucket> size_breakdown;
    std::vector<std::string> entries;
    KORVANE_FIELDS(ComsolMphSummary, schema, saved_in, title, description, comsol_version, node_type, is_runnable,
                   parameters, physics_tags, study_tags, material_tags, used_licenses, size_breakdown, entries)
};

}  // namespace korvane
