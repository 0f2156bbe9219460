/*
 * Compact form of a FloTHERM pack archive summary. It holds per-entry compressed and uncompressed
 * sizes, archive-wide counts, presence flags for project data and a base solution, and the
 * reader's truncation flag.
 */
#pragma once

#include "core/schema/pack.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

// compact_flotherm_pack_entry fills these members by position, so swapping the two byte counts
// would silently swap their values.
struct CompactFlothermPackEntry {
    std::string name;
    bool directory = false;
    std::uint64_t compressed_bytes = 0;
    std::uint64_t uncompressed_bytes = 0;
    KORVANE_FIELDS(CompactFlothermPackEntry, name, directory, compressed_bytes, uncompressed_bytes)
};

struct CompactFlothermPackSummary {
    std::optional<std::string> project_name;
    std::optional<std::string> project_directory;
    std::uint64_t entry_count = 0;
    std::uint64_t file_count = 0;
    std::uint64_t directory_count = 0;
    std::uint64_t compressed_bytes = 0;
    std::uint64_t uncompressed_bytes = 0;
    bool project_data_present = false;
    bool base_solution_present = false;
    BoundedList<CompactFlothermPackEntry> entries;
    // Set from the full record's truncated field.
    bool source_truncated = false;
    KORVANE_FIELDS(CompactFlothermPackSummary, project_name, project_directory, entry_count, file_count,
                   directory_count, compressed_bytes, uncompressed_bytes, project_data_present,
                   base_solution_present, entries, source_truncated)
};

CompactFlothermPackEntry compact_flotherm_pack_entry(const FlothermPackEntry& entry);
CompactFlothermPackSummary compact_pack(const FlothermPackSummary& full);

}  // namespace korvane
