#pragma once
// The closed set of formats and the options of one file and of one scan.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/json_writer.hpp"

namespace korvane {

// The order is shared by FormatSummary, CompactFormatSummary and every per-format table.
enum class SimFormat : std::uint8_t {
    ComsolMph,
    AbaqusInp,
    FluentHdf5,
    HfssAedt,
    AnsysMechanical,
    IcepakTzr,
    FlothermFloxml,
    FlothermPack,
};

inline constexpr std::size_t kFormatCount = 8;

inline constexpr std::array<std::string_view, kFormatCount> kFormatTexts = {
    "comsol-mph",       "abaqus-inp", "fluent-hdf5",     "hfss-aedt",
    "ansys-mechanical", "icepak-tzr", "flotherm-floxml", "flotherm-pack",
};

constexpr std::string_view format_text(SimFormat f) { return kFormatTexts[static_cast<std::size_t>(f)]; }

// Parses a user-supplied format name (ASCII case ignored, aliases accepted). The error is the
// text the caller sees: "unknown format: {}" or "auto is not a concrete format".
std::expected<SimFormat, std::string> sim_format_from_str(std::string_view name);

inline void write_json_custom(JsonWriter& w, SimFormat f) { w.string(format_text(f)); }

inline constexpr std::uint64_t kDefaultMaxBytes = 2'097'152;

struct InspectOptions {
    std::uint64_t max_bytes = kDefaultMaxBytes;
    std::optional<SimFormat> format;
    bool include_paths = false;
};

struct ScanOptions {
    std::vector<std::string> include_patterns;
    InspectOptions inspect_options;
    bool recursive = true;
    bool include_paths = false;

    // The fixed 13 patterns, 2 MiB budget, detection, recursive, no paths.
    static ScanOptions defaults();
};

}  // namespace korvane
