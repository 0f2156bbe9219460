/*
 * Turns a full Mechanical database summary into its compact form. Version texts go through
 * clamp_text and name lists through bounded_texts. The type-count and stream lists go through
 * bounded, each with a per-item converter defined here.
 */
#include "core/summary/compact_mechanical.hpp"

namespace korvane {

CompactMechanicalObjectTypeCount compact_mechanical_type_count(const MechanicalObjectTypeCount& full) {
    // Both values are numbers, so there is nothing to clamp; type_id passes on as the raw
    // identifier.
    return {.type_id = full.type_id, .count = full.count};
}

CompactMechanicalStreamInfo compact_mechanical_stream(const MechanicalStreamInfo& full) {
    return {.name = clamp_text(full.name), .used_bytes = full.used_bytes};
}

CompactMechanicalMechdbSummary compact_mechanical(const MechanicalMechdbSummary& full) {
    return {
        .mechanical_version = clamp_text(full.mechanical_version),
        .database_format_version = clamp_text(full.database_format_version),
        .release_kind = clamp_text(full.release_kind),
        .object_count = full.object_count,
        .object_type_counts = bounded(full.object_type_counts, compact_mechanical_type_count),
        .analyses = bounded_texts(full.analyses),
        .bodies = bounded_texts(full.bodies),
        .materials = bounded_texts(full.materials),
        .contacts = bounded_texts(full.contacts),
        .loads_and_conditions = bounded_texts(full.loads_and_conditions),
        .results = bounded_texts(full.results),
        .geometry_sources = bounded_texts(full.geometry_sources),
        .streams = bounded(full.streams, compact_mechanical_stream),
        .lock_file_present = full.sidecars.lock_file_present,
        .project_files_dir_present = full.sidecars.project_files_dir_present,
        .content_truncated = full.content_truncated,
    };
}

}  // namespace korvane
