#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/common.hpp"
#include "core/schema/record.hpp"

namespace korvane {

// The grid settings of one axis ("x_grid", "y_grid" or "z_grid"), as written.
struct FlothermGridAxis {
    std::string axis;
    std::optional<std::string> grid_type;
    std::optional<std::string> min_size;
    std::optional<std::string> max_size;
    KORVANE_FIELDS(FlothermGridAxis, axis, grid_type, min_size, max_size)
};

// A named attribute or geometry element: its element name and the text of its "name" child.
struct FlothermEntity {
    std::string kind;
    std::string name;
    KORVANE_FIELDS(FlothermEntity, kind, name)
};

// A named "source_att" element with the texts of its "power" elements, in document order.
struct FlothermSource {
    std::string name;
    std::vector<std::string> powers;
    KORVANE_FIELDS(FlothermSource, name, powers)
};

// One face setting of the solution domain: "x_low_ambient" gives face "x_low", kind "ambient".
struct FlothermBoundary {
    std::string face;
    std::string kind;
    std::string value;
    KORVANE_FIELDS(FlothermBoundary, face, kind, value)
};

struct FlothermSolutionDomain {
    std::optional<std::string> fluid;
    std::vector<FlothermBoundary> boundaries;  // sorted by face, document order among equals
    KORVANE_FIELDS(FlothermSolutionDomain, fluid, boundaries)
};

// The inventory of one FloXML document. Texts are the document's own; nothing is computed.
struct FlothermFloxmlSummary {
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
    std::vector<FlothermGridAxis> grid;               // sorted by axis
    std::vector<NamedCount> attribute_type_counts;    // by element name
    std::vector<FlothermEntity> attributes;           // sorted by kind, then name
    std::vector<NamedCount> geometry_type_counts;
    std::vector<FlothermEntity> geometry;
    std::vector<FlothermSource> sources;              // sorted by name
    std::optional<FlothermSolutionDomain> solution_domain;
    bool truncated = false;  // a relevant text did not fit in the byte budget
    KORVANE_FIELDS(FlothermFloxmlSummary, root, name, solution, dimensionality, transient, radiation,
                   turbulence_type, gravity_direction, ambient_temperature, datum_pressure, outer_iterations,
                   grid, attribute_type_counts, attributes, geometry_type_counts, geometry, sources,
                   solution_domain, truncated)
};

}  // namespace korvane
