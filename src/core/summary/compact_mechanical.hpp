/*
 * Compact form of a Mechanical database summary: object counts by type identifier, bounded name
 * lists per category, stream sizes, and the sidecar and truncation flags. The type counts and
 * stream infos are held in BoundedList members of CompactMechanicalMechdbSummary. Each of the
 * three structs has a compact_* function that builds it from its full counterpart.
 */
#pragma once

#include "core/schema/mechanical.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

struct CompactMechanicalObjectTypeCount {
    // This numeric database type identifier is kept as read; the limitations for this format warn
    // that such identifiers may need confirming across releases.
    std::uint32_t type_id = 0;
    std::uint64_t count = 0;
    KORVANE_FIELDS(CompactMechanicalObjectTypeCount, type_id, count)
};

struct CompactMechanicalStreamInfo {
    std::string name;
    std::uint64_t used_bytes = 0;
    KORVANE_FIELDS(CompactMechanicalStreamInfo, name, used_bytes)
};

// The sidecar flags sit at the top level here; "content_truncated" keeps its name.
struct CompactMechanicalMechdbSummary {
    std::optional<std::string> mechanical_version;
    std::optional<std::string> database_format_version;
    std::optional<std::string> release_kind;
    // This total is copied on its own, apart from object_type_counts.
    std::uint64_t object_count = 0;
    BoundedList<CompactMechanicalObjectTypeCount> object_type_counts;
    BoundedList<std::string> analyses;
    BoundedList<std::string> bodies;
    BoundedList<std::string> materials;
    BoundedList<std::string> contacts;
    BoundedList<std::string> loads_and_conditions;
    BoundedList<std::string> results;
    BoundedList<std::string> geometry_sources;
    BoundedList<CompactMechanicalStreamInfo> streams;
    bool lock_file_present = false;
    bool project_files_dir_present = false;
    bool content_truncated = false;
    KORVANE_FIELDS(CompactMechanicalMechdbSummary, mechanical_version, database_format_version, release_kind,
                   object_count, object_type_counts, analyses, bodies, materials, contacts, loads_and_conditions,
                   results, geometry_sources, streams, lock_file_present, project_files_dir_present,
                   content_truncated)
};

CompactMechanicalObjectTypeCount compact_mechanical_type_count(const MechanicalObjectTypeCount& full);
CompactMechanicalStreamInfo compact_mechanical_stream(const MechanicalStreamInfo& full);
CompactMechanicalMechdbSummary compact_mechanical(const MechanicalMechdbSummary& full);

}  // namespace korvane
