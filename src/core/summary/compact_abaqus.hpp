/*
 * Declares the compact Abaqus record, which mirrors the full summary field for field but holds
 * each list as a bounded sample, along with the function that builds it.
 */
#pragma once

#include "core/schema/abaqus.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

struct CompactAbaqusInpSummary {
    std::optional<std::string> title;
    BoundedList<std::string> includes;
    std::uint64_t node_count = 0;
    std::uint64_t element_count = 0;
    BoundedList<std::string> materials;
    BoundedList<std::string> sections;
    BoundedList<std::string> steps;
    BoundedList<std::string> boundary_keywords;
    BoundedList<std::string> load_keywords;
    BoundedList<std::string> output_keywords;
    BoundedList<std::string> unknown_keywords;
    // The order of this field list is the JSON key order.
    KORVANE_FIELDS(CompactAbaqusInpSummary, title, includes, node_count, element_count, materials, sections, steps,
                   boundary_keywords, load_keywords, output_keywords, unknown_keywords)
};

CompactAbaqusInpSummary compact_abaqus(const AbaqusInpSummary& full);

}  // namespace korvane
