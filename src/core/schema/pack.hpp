#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/common.hpp"
#include "core/schema/record.hpp"

namespace korvane {

// One ZIP entry of a FloTHERM pack: its name with "\" turned into "/", and its recorded sizes.
struct FlothermPackEntry {
    std::string name;
    bool directory = false;
    std::uint64_t compressed_bytes = 0;
    std::uint64_t uncompressed_bytes = 0;
    KORVANE_FIELDS(FlothermPackEntry, name, directory, compressed_bytes, uncompressed_bytes)
};

// The inventory of a FloTHERM pack archive, taken from its directory alone. Counts, sums and
// flags cover every entry; `entries` holds those whose names fit in the byte budget.
struct FlothermPackSummary {
    std::optional<std::string> project_name;
    std::optional<std::string> project_directory;
    std::uint64_t entry_count = 0;
    std::uint64_t file_count = 0;
    std::uint64_t directory_count = 0;
    std::uint64_t compressed_bytes = 0;
    std::uint64_t uncompressed_bytes = 0;
    bool project_data_present = false;
    bool base_solution_present = false;
    std::vector<FlothermPackEntry> entries;
    bool truncated = false;
    KORVANE_FIELDS(FlothermPackSummary, project_name, project_directory, entry_count, file_count, directory_count,
                   compressed_bytes, uncompressed_bytes, project_data_present, base_solution_present, entries,
                   truncated)
};

}  // namespace korvane
