/*
 * Converts a full FloTHERM FloXML summary into its compact form, clamping each text and sampling
 * each list to eight items. Item records are converted by small helpers that are passed to
 * bounded. Sources nest a second bound, so up to eight sources each keep up to eight power texts.
 * The solution domain is converted only when present, and the reader's truncation flag is carried
 * across under a new name.
 */
#include "core/summary/compact_floxml.hpp"

namespace korvane {

CompactFlothermGridAxis compact_flotherm_grid(const FlothermGridAxis& g) {
    // Initialisation is positional, so the four values must follow the member order of
    // CompactFlothermGridAxis.
    return {clamp_text(g.axis), clamp_text(g.grid_type), clamp_text(g.min_size), clamp_text(g.max_size)};
}

CompactNamedCount compact_named_count(const NamedCount& c) { return {clamp_text(c.name), c.count}; }

CompactFlothermEntity compact_flotherm_entity(const FlothermEntity& e) {
    return {clamp_text(e.kind), clamp_text(e.name)};
}

CompactFlothermSource compact_flotherm_source(const FlothermSource& s) {
    return {clamp_text(s.name), bounded_texts(s.powers)};
}

// Face, kind and value are all clamped, in the member order of CompactFlothermBoundary.
CompactFlothermBoundary compact_flotherm_boundary(const FlothermBoundary& b) {
    return {clamp_text(b.face), clamp_text(b.kind), clamp_text(b.value)};
}

CompactFlothermFloxmlSummary compact_floxml(const FlothermFloxmlSummary& full) {
    // Stays empty, and so encodes as null, when the full summary has no solution domain.
    std::optional<CompactFlothermSolutionDomain> domain;
    if (full.solution_domain)
        domain = CompactFlothermSolutionDomain{clamp_text(full.solution_domain->fluid),
                                               bounded(full.solution_domain->boundaries, compact_flotherm_boundary)};
    return {
        .root = clamp_text(full.root),
        .name = clamp_text(full.name),
        .solution = clamp_text(full.solution),
        .dimensionality = clamp_text(full.dimensionality),
        .transient = full.transient,
        .radiation = clamp_text(full.radiation),
        .turbulence_type = clamp_text(full.turbulence_type),
        .gravity_direction = clamp_text(full.gravity_direction),
        .ambient_temperature = clamp_text(full.ambient_temperature),
        .datum_pressure = clamp_text(full.datum_pressure),
        .outer_iterations = clamp_text(full.outer_iterations),
        .grid = bounded(full.grid, compact_flotherm_grid),
        .attribute_type_counts = bounded(full.attribute_type_counts, compact_named_count),
        .attributes = bounded(full.attributes, compact_flotherm_entity),
        .geometry_type_counts = bounded(full.geometry_type_counts, compact_named_count),
        .geometry = bounded(full.geometry, compact_flotherm_entity),
        .sources = bounded(full.sources, compact_flotherm_source),
        .solution_domain = std::move(domain),
        .source_truncated = full.truncated,
    };
}

}  // namespace korvane
