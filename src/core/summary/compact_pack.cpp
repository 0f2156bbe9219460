/*
 * Builds the compact FloTHERM pack summary from the full one. It clamps the name and directory
 * text, copies counts and flags, and bounds the entry list through compact_flotherm_pack_entry.
 */
#include "core/summary/compact_pack.hpp"

namespace korvane {

CompactFlothermPackEntry compact_flotherm_pack_entry(const FlothermPackEntry& entry) {
    // Initialisation is by position, so this order must match the members of
    // CompactFlothermPackEntry: name, directory, compressed_bytes, uncompressed_bytes.
    return {clamp_text(entry.name), entry.directory, entry.compressed_bytes, entry.uncompressed_bytes};
}

CompactFlothermPackSummary compact_pack(const FlothermPackSummary& full) {
    return {
        .project_name = clamp_text(full.project_name),
        .project_directory = clamp_text(full.project_directory),
        .entry_count = full.entry_count,
        .file_count = full.file_count,
        .directory_count = full.directory_count,
        .compressed_bytes = full.compressed_bytes,
        .uncompressed_bytes = full.uncompressed_bytes,
        .project_data_present = full.project_data_present,
        .base_solution_present = full.base_solution_present,
        .entries = bounded(full.entries, compact_flotherm_pack_entry),
        .source_truncated = full.truncated,
    };
}

}  // namespace korvane
