/*
 * Declares the compact FloTHERM FloXML record, the item records its bounded lists hold, and the
 * converters that build each record from its full counterpart. Every record lists its fields once,
 * so the JSON shape follows member order. Optional texts and the transient flag encode as null
 * when absent, and each list encodes as total, sample and truncated. Sources and the solution
 * domain nest a further bounded list inside their item.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/schema/floxml.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

// The axis label is always written, while the grid type and both sizes may be null.
struct CompactFlothermGridAxis {
    std::string axis;
    std::optional<std::string> grid_type;
    std::optional<std::string> min_size;
    std::optional<std::string> max_size;
    KORVANE_FIELDS(CompactFlothermGridAxis, axis, grid_type, min_size, max_size)
};

struct CompactNamedCount {
    std::string name;
    std::uint64_t count = 0;
    KORVANE_FIELDS(CompactNamedCount, name, count)
};

struct CompactFlothermEntity {
    std::string kind;
    std::string name;
    KORVANE_FIELDS(CompactFlothermEntity, kind, name)
};

// A source keeps its own bounded list, so its powers are sampled separately from the list of
// sources.
struct CompactFlothermSource {
    std::string name;
    BoundedList<std::string> powers;
    KORVANE_FIELDS(CompactFlothermSource, name, powers)
};

struct CompactFlothermBoundary {
    std::string face;
    std::string kind;
    std::string value;
    KORVANE_FIELDS(CompactFlothermBoundary, face, kind, value)
};

// The summary holds this optionally, and its boundary list is bounded like the top-level lists.
struct CompactFlothermSolutionDomain {
    std::optional<std::string> fluid;
    BoundedList<CompactFlothermBoundary> boundaries;
    KORVANE_FIELDS(CompactFlothermSolutionDomain, fluid, boundaries)
};

// The root is the only text that is never null; every other scalar may encode as null.
struct CompactFlothermFloxmlSummary {
    std::string root;
    std::optional<std::string> name;
    std::optional<std::string> solution;
    std::optional<std::string> dimensionality;
    std::optional<bool> transient;
    std::optional<std::string> radiation;
    std::optional<std::string> turbulence_type;
    std::optional<std::string> gravity_direction;
    std::optional<std::string> ambient_temperature;
    std::optional<std::string> datum_pressure;
    std::optional<std::string> outer_iterations;
    BoundedList<CompactFlothermGridAxis> grid;
    BoundedList<CompactNamedCount> attribute_type_counts;
    BoundedList<CompactFlothermEntity> attributes;
    BoundedList<CompactNamedCount> geometry_type_counts;
    BoundedList<CompactFlothermEntity> geometry;
    BoundedList<CompactFlothermSource> sources;
    std::optional<CompactFlothermSolutionDomain> solution_domain;  // null when absent
    bool source_truncated = false;                                // the reader's "truncated"
    KORVANE_FIELDS(CompactFlothermFloxmlSummary, root, name, solution, dimensionality, transient, radiation,
                   turbulence_type, gravity_direction, ambient_temperature, datum_pressure, outer_iterations,
                   grid, attribute_type_counts, attributes, geometry_type_counts, geometry, sources,
                   solution_domain, source_truncated)
};

// These are the converters for the item records, and compact_floxml passes them to bounded.
CompactFlothermGridAxis compact_flotherm_grid(const FlothermGridAxis& g);
CompactNamedCount compact_named_count(const NamedCount& c);
CompactFlothermEntity compact_flotherm_entity(const FlothermEntity& e);
CompactFlothermSource compact_flotherm_source(const FlothermSource& s);
CompactFlothermBoundary compact_flotherm_boundary(const FlothermBoundary& b);

CompactFlothermFloxmlSummary compact_floxml(const FlothermFloxmlSummary& full);

}  // namespace korvane
