#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/common.hpp"
#include "core/schema/record.hpp"

namespace korvane {

// One member of an Icepak archive as listed.
struct IcepakTzrEntry {
    std::string name;        // normalised: lossy UTF-8, "/" separators, no leading "./"
    std::string entry_type;  // "file", "hard-link", "symlink", "directory" or "other"
    std::uint64_t bytes = 0;
    KORVANE_FIELDS(IcepakTzrEntry, name, entry_type, bytes)
};

// An Icepak classic archive: a tar archive, plain or gzip-wrapped. The counts, sums and flags
// cover every member; `entries` holds those whose names fitted the byte budget.
struct IcepakTzrSummary {
    std::optional<std::string> project_name;
    bool gzip_compressed = false;
    std::uint64_t entry_count = 0;
    std::uint64_t file_count = 0;
    std::uint64_t directory_count = 0;
    std::uint64_t uncompressed_bytes = 0;  // saturating sum of member sizes
    bool job_file_present = false;
    bool model_file_present = false;
    std::vector<IcepakTzrEntry> entries;  // archive order
    bool truncated = false;
    KORVANE_FIELDS(IcepakTzrSummary, project_name, gzip_compressed, entry_count, file_count, directory_count,
                   uncompressed_bytes, job_file_present, model_file_present, entries, truncated)
};

}  // namespace korvane
