#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/record.hpp"

namespace korvane {

// One dataset of the database with its used size (the "UsedSize" attribute, else its
// element count).
struct MechanicalStreamInfo {
    std::string name;
    std::uint64_t used_bytes = 0;
    KORVANE_FIELDS(MechanicalStreamInfo, name, used_bytes)
};

struct MechanicalSidecars {
    bool lock_file_present = false;          // <path>.lock is a regular file
    bool project_files_dir_present = false;  // <dir>/<stem>_Mech_Files is a directory
    KORVANE_FIELDS(MechanicalSidecars, lock_file_present, project_files_dir_present)
};

struct MechanicalObjectTypeCount {
    std::uint32_t type_id = 0;
    std::uint64_t count = 0;
    KORVANE_FIELDS(MechanicalObjectTypeCount, type_id, count)
};

// A Mechanical database (.mechdb, .mechdat).
struct MechanicalMechdbSummary {
    std::optional<std::string> mechanical_version;
    std::optional<std::string> database_format_version;
    std::optional<std::string> release_kind;
    std::uint64_t object_count = 0;
    std::vector<MechanicalObjectTypeCount> object_type_counts;  // ascending by type id
    std::vector<std::string> analyses;
    std::vector<std::string> bodies;
    std::vector<std::string> materials;
    std::vector<std::string> contacts;
    std::vector<std::string> loads_and_conditions;
    std::vector<std::string> results;
    std::vector<std::string> geometry_sources;
    std::vector<MechanicalStreamInfo> streams;  // every dataset, in walk order
    MechanicalSidecars sidecars;
    bool content_truncated = false;  // the byte budget cut a named stream or the inflated part stream
    KORVANE_FIELDS(MechanicalMechdbSummary, mechanical_version, database_format_version, release_kind, object_count,
                   object_type_counts, analyses, bodies, materials, contacts, loads_and_conditions, results,
                   geometry_sources, streams, sidecars, content_truncated)
};

}  // namespace korvane
