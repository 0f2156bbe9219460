#pragma once

#include <string>
#include <vector>

#include "core/schema/hdf5_common.hpp"
#include "core/schema/record.hpp"

namespace korvane {

// Group and dataset paths picked out by keyword, group paths first, each list in walk order.
struct FluentHdf5Hints {
    std::vector<std::string> zone_paths;
    std::vector<std::string> boundary_paths;
    std::vector<std::string> settings_paths;
    KORVANE_FIELDS(FluentHdf5Hints, zone_paths, boundary_paths, settings_paths)
};

// A Fluent case or mesh file stored as HDF5.
struct FluentHdf5Summary {
    std::vector<Hdf5AttributeInfo> root_attributes;
    std::vector<Hdf5GroupInfo> groups;      // depth-first pre-order, children by name
    std::vector<Hdf5DatasetInfo> datasets;  // a group's datasets after those of its descendants
    FluentHdf5Hints hints;
    KORVANE_FIELDS(FluentHdf5Summary, root_attributes, groups, datasets, hints)
};

}  // namespace korvane
