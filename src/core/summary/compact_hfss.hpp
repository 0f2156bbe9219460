/*
 * Compact counterparts of the AEDT project summary, its HFSS designs, and its Icepak designs and
 * thermal boundaries, along with the four functions that build them from the full schema records.
 * CompactHfssAedtSummary is the outer record. It holds the HFSS designs and name lists directly
 * and nests one optional CompactIcepakAedtSummary, which in turn holds the Icepak designs and
 * boundaries. Every list is a BoundedList, and each struct's KORVANE_FIELDS names its members in
 * declaration order. compact_hfss is the function that summary.cpp's dispatch calls for an
 * HfssAedtSummary.
 */
#pragma once

#include "core/schema/hfss.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

struct CompactHfssDesign {
    std::string name;
    std::optional<std::string> design_type;
    std::optional<std::string> solution_type;
    // An empty optional stays distinct from false, so a design whose solved state is not given is
    // not shown as unsolved.
    std::optional<bool> is_solved;
    KORVANE_FIELDS(CompactHfssDesign, name, design_type, solution_type, is_solved)
};

struct CompactIcepakDesign {
    std::string name;
    std::optional<std::string> solution_type;
    std::optional<std::string> problem_option;
    std::optional<std::string> ambient_temperature;
    std::optional<std::string> ambient_pressure;
    std::optional<std::string> ambient_radiation_temperature;
    std::optional<std::string> default_fluid_material;
    std::optional<std::string> default_solid_material;
    std::optional<std::string> default_surface_material;
    KORVANE_FIELDS(CompactIcepakDesign, name, solution_type, problem_option, ambient_temperature, ambient_pressure,
                   ambient_radiation_temperature, default_fluid_material, default_solid_material,
                   default_surface_material)
};

struct CompactIcepakBoundary {
    std::string name;
    // boundary_type is a plain string while the thermal values beside it are optional, so the type
    // field is present even when condition, power and temperature are all absent.
    std::string boundary_type;
    std::optional<std::string> thermal_condition;
    std::optional<std::string> total_power;
    std::optional<std::string> temperature;
    KORVANE_FIELDS(CompactIcepakBoundary, name, boundary_type, thermal_condition, total_power, temperature)
};

struct CompactIcepakAedtSummary {
    BoundedList<CompactIcepakDesign> designs;
    BoundedList<CompactIcepakBoundary> thermal_boundaries;
    BoundedList<std::string> monitors;
    BoundedList<std::string> mesh_regions;
    KORVANE_FIELDS(CompactIcepakAedtSummary, designs, thermal_boundaries, monitors, mesh_regions)
};

// The sidecar flags are lifted to the top level and the reader's truncation flag is renamed;
// "icepak" is written as null when the project has no thermal section.
struct CompactHfssAedtSummary {
    std::optional<std::string> project_name;
    std::optional<std::string> product;
    std::optional<std::string> version_hint;
    BoundedList<CompactHfssDesign> designs;
    BoundedList<std::string> variables;
    BoundedList<std::string> setups;
    BoundedList<std::string> sweeps;
    BoundedList<std::string> ports;
    BoundedList<std::string> boundaries;
    BoundedList<std::string> materials;
    BoundedList<std::string> mesh_operations;
    std::optional<CompactIcepakAedtSummary> icepak;
    std::optional<std::string> source_member;
    bool lock_file_present = false;
    bool results_dir_present = false;
    bool source_truncated = false;
    KORVANE_FIELDS(CompactHfssAedtSummary, project_name, product, version_hint, designs, variables, setups, sweeps,
                   ports, boundaries, materials, mesh_operations, icepak, source_member, lock_file_present,
                   results_dir_present, source_truncated)
};

// Each function takes its full record by const reference and returns a new compact value, leaving
// the full record as it was.
CompactHfssDesign compact_hfss_design(const HfssDesign& design);
CompactIcepakDesign compact_icepak_design(const IcepakDesign& design);
CompactIcepakBoundary compact_icepak_boundary(const IcepakBoundary& boundary);
CompactHfssAedtSummary compact_hfss(const HfssAedtSummary& full);

}  // namespace korvane
