/*
 * Builds the compact HFSS AEDT record from the full summary. Texts are clamped, lists are sampled
 * to eight, and the sidecar and truncation flags are lifted to the top level. The optional Icepak
 * part is converted only when the full summary carries one. Designs, Icepak designs and thermal
 * boundaries go through their own converters, and the other lists use bounded_texts.
 */
#include "core/summary/compact_hfss.hpp"

namespace korvane {

CompactHfssDesign compact_hfss_design(const HfssDesign& d) {
    // Texts are clamped, while the solved flag is copied unchanged.
    return {.name = clamp_text(d.name),
            .design_type = clamp_text(d.design_type),
            .solution_type = clamp_text(d.solution_type),
            .is_solved = d.is_solved};
}

CompactIcepakDesign compact_icepak_design(const IcepakDesign& d) {
    // Every field of an Icepak design is a clamped text; the ambient values stay text and are not
    // parsed as numbers.
    return {.name = clamp_text(d.name),
            .solution_type = clamp_text(d.solution_type),
            .problem_option = clamp_text(d.problem_option),
            .ambient_temperature = clamp_text(d.ambient_temperature),
            .ambient_pressure = clamp_text(d.ambient_pressure),
            .ambient_radiation_temperature = clamp_text(d.ambient_radiation_temperature),
            .default_fluid_material = clamp_text(d.default_fluid_material),
            .default_solid_material = clamp_text(d.default_solid_material),
            .default_surface_material = clamp_text(d.default_surface_material)};
}

CompactIcepakBoundary compact_icepak_boundary(const IcepakBoundary& b) {
    return {.name = clamp_text(b.name),
            .boundary_type = clamp_text(b.boundary_type),
            .thermal_condition = clamp_text(b.thermal_condition),
            .total_power = clamp_text(b.total_power),
            .temperature = clamp_text(b.temperature)};
}

CompactHfssAedtSummary compact_hfss(const HfssAedtSummary& full) {
    // Designated initialisers must follow the member order of CompactHfssAedtSummary, so a new
    // field has to be placed at its declared position.
    CompactHfssAedtSummary c{
        .project_name = clamp_text(full.project_name),
        .product = clamp_text(full.product),
        .version_hint = clamp_text(full.version_hint),
        .designs = bounded(full.designs, compact_hfss_design),
        .variables = bounded_texts(full.variables),
        .setups = bounded_texts(full.setups),
        .sweeps = bounded_texts(full.sweeps),
        .ports = bounded_texts(full.ports),
        .boundaries = bounded_texts(full.boundaries),
        .materials = bounded_texts(full.materials),
        .mesh_operations = bounded_texts(full.mesh_operations),
        .icepak = std::nullopt,
        .source_member = clamp_text(full.source_member),
        .lock_file_present = full.sidecars.lock_file_present,
        .results_dir_present = full.sidecars.results_dir_present,
        .source_truncated = full.truncated,
    };
    // When the full summary has no Icepak part, icepak keeps the nullopt set above.
    if (full.icepak) {
        // t only shortens the converter calls that follow.
        const IcepakAedtSummary& t = *full.icepak;
        c.icepak = CompactIcepakAedtSummary{.designs = bounded(t.designs, compact_icepak_design),
                                            .thermal_boundaries = bounded(t.thermal_boundaries, compact_icepak_boundary),
                                            .monitors = bounded_texts(t.monitors),
                                            .mesh_regions = bounded_texts(t.mesh_regions)};
    }
    return c;
}

}  // namespace korvane
