/*
 * Builds the compact Icepak archive summary: text goes through clamp_text, and the entry list goes
 * through bounded with compact_icepak_tzr_entry applied to each entry.
 */
#include "core/summary/compact_icepak.hpp"

namespace korvane {

CompactIcepakTzrEntry compact_icepak_tzr_entry(const IcepakTzrEntry& entry) {
    return {.name = clamp_text(entry.name), .entry_type = clamp_text(entry.entry_type), .bytes = entry.bytes};
}

CompactIcepakTzrSummary compact_icepak(const IcepakTzrSummary& full) {
    // Counts and flags are copied from the full record, not recounted from the bounded entry list.
    return {
        .project_name = clamp_text(full.project_name),
        .gzip_compressed = full.gzip_compressed,
        .entry_count = full.entry_count,
        .file_count = full.file_count,
        .directory_count = full.directory_count,
        .uncompressed_bytes = full.uncompressed_bytes,
        .job_file_present = full.job_file_present,
        .model_file_present = full.model_file_present,
        .entries = bounded(full.entries, compact_icepak_tzr_entry),
        .source_truncated = full.truncated,
    };
}

}  // namespace korvane
