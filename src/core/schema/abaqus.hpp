#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/record.hpp"

namespace korvane {

// One Abaqus input deck together with every deck it includes.
struct AbaqusInpSummary {
    std::optional<std::string> title;
    std::vector<std::string> includes;  // as written, in walk order, duplicates kept
    std::uint64_t node_count = 0;
    std::uint64_t element_count = 0;
    std::vector<std::string> materials;
    std::vector<std::string> sections;
    std::vector<std::string> steps;
    std::vector<std::string> boundary_keywords;
    std::vector<std::string> load_keywords;
    std::vector<std::string> output_keywords;
    std::vector<std::string> unknown_keywords;
    KORVANE_FIELDS(AbaqusInpSummary, title, includes, node_count, element_count, materials, sections, steps,
                   boundary_keywords, load_keywords, output_keywords, unknown_keywords)
};

}  // namespace korvane
