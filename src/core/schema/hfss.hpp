/*
 * HfssAedtSummary is the top record: designs held by value, flat name lists, an optional thermal
 * part and the sidecar facts. Every struct also names its members in KORVANE_FIELDS, so the
 * declaration and that list are kept in step.
 */
#pragma once
// Records of an AEDT project: the designs, named blocks and thermal section that the block
// parser picks out of the project text, with the reader's sidecar and truncation facts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/common.hpp"
#include "core/schema/record.hpp"

namespace korvane {

// The defaulted equality compares all four members, so an unset optional differs from any set
// value, and an unset is_solved differs from false; it is the only record here with equality.
struct HfssDesign {
    std::string name;
    std::optional<std::string> design_type;
    std::optional<std::string> solution_type;
    std::optional<bool> is_solved;
    KORVANE_FIELDS(HfssDesign, name, design_type, solution_type, is_solved)

    bool operator==(const HfssDesign&) const = default;
};

// Both start false, so a record built without looking for sidecars reports neither.
struct HfssSidecars {
    bool lock_file_present = false;
    bool results_dir_present = false;
    KORVANE_FIELDS(HfssSidecars, lock_file_present, results_dir_present)
};

// Ambient values and material names are kept as the project's text, not as numbers.
struct IcepakDesign {
    std::string name;
    std::optional<std::string> solution_type;
    std::optional<std::string> problem_option;
    std::optional<std::string> ambient_temperature;
    std::optional<std::string> ambient_pressure;
    std::optional<std::string> ambient_radiation_temperature;
    std::optional<std::string> default_fluid_material;
    std::optional<std::string> default_solid_material;
    std::optional<std::string> default_surface_material;
    KORVANE_FIELDS(IcepakDesign, name, solution_type, problem_option, ambient_temperature, ambient_pressure,
                   ambient_radiation_temperature, default_fluid_material, default_solid_material,
                   default_surface_material)
};

// Only the name and boundary type are always present; the thermal settings are optional texts.
struct IcepakBoundary {
    std::string name;
    std::string boundary_type;
    std::optional<std::string> thermal_condition;
    std::optional<std::string> total_power;
    std::optional<std::string> temperature;
    KORVANE_FIELDS(IcepakBoundary, name, boundary_type, thermal_condition, total_power, temperature)
};

struct IcepakAedtSummary {
    std::vector<IcepakDesign> designs;
    std::vector<IcepakBoundary> thermal_boundaries;
    std::vector<std::string> monitors;
    std::vector<std::string> mesh_regions;
    KORVANE_FIELDS(IcepakAedtSummary, designs, thermal_boundaries, monitors, mesh_regions)
};

// The thermal section rides inside this record as icepak rather than in a separate summary type.
struct HfssAedtSummary {
    std::optional<std::string> project_name;
    std::optional<std::string> product;
    std::optional<std::string> version_hint;
    std::vector<HfssDesign> designs;
    std::vector<std::string> variables;
    std::vector<std::string> setups;
    std::vector<std::string> sweeps;
    std::vector<std::string> ports;
    std::vector<std::string> boundaries;
    std::vector<std::string> materials;
    std::vector<std::string> mesh_operations;
    Omissible<IcepakAedtSummary> icepak;  // the key is left out when the project has no thermal section
    std::optional<std::string> source_member;
    HfssSidecars sidecars;
    bool truncated = false;
    KORVANE_FIELDS(HfssAedtSummary, project_name, product, version_hint, designs, variables, setups, sweeps, ports,
                   boundaries, materials, mesh_operations, icepak, source_member, sidecars, truncated)
};

}  // namespace korvane
