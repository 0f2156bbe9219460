/*
 * Compact form of an Icepak archive summary and of each archive entry, with the two functions that
 * build them from the full records. Entries sit in a BoundedList, while archive-wide counts stay
 * plain integers.
 */
#pragma once

#include "core/schema/icepak.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

struct CompactIcepakTzrEntry {
    std::string name;
    std::string entry_type;
    // The byte size is copied unchanged; only the name and type text are clamped.
    std::uint64_t bytes = 0;
    KORVANE_FIELDS(CompactIcepakTzrEntry, name, entry_type, bytes)
};

struct CompactIcepakTzrSummary {
    std::optional<std::string> project_name;
    bool gzip_compressed = false;
    std::uint64_t entry_count = 0;
    std::uint64_t file_count = 0;
    std::uint64_t directory_count = 0;
    std::uint64_t uncompressed_bytes = 0;
    bool job_file_present = false;
    bool model_file_present = false;
    BoundedList<CompactIcepakTzrEntry> entries;
    bool source_truncated = false;  // the reader's budget flag, "truncated" in the full record
    KORVANE_FIELDS(CompactIcepakTzrSummary, project_name, gzip_compressed, entry_count, file_count, directory_count,
                   uncompressed_bytes, job_file_present, model_file_present, entries, source_truncated)
};

CompactIcepakTzrEntry compact_icepak_tzr_entry(const IcepakTzrEntry& entry);
CompactIcepakTzrSummary compact_icepak(const IcepakTzrSummary& full);

}  // namespace korvane
