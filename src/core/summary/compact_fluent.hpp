/*
 * Declares the compact Fluent HDF5 records and their converters. Attributes, groups and datasets
 * each encode as objects, and every list encodes as total, sample and truncated.
 */
#pragma once

#include "core/schema/fluent.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

struct CompactHdf5Attribute {
    std::string name;
    std::string value;
    KORVANE_FIELDS(CompactHdf5Attribute, name, value)
};

struct CompactHdf5Group {
    std::string path;
    BoundedList<CompactHdf5Attribute> attributes;
    KORVANE_FIELDS(CompactHdf5Group, path, attributes)
};

struct CompactHdf5Dataset {
    std::string path;
    // Extents are numbers and are not clamped; only how many of them are kept is bounded.
    BoundedList<std::uint64_t> shape;
    std::string dtype;
    BoundedList<CompactHdf5Attribute> attributes;
    KORVANE_FIELDS(CompactHdf5Dataset, path, shape, dtype, attributes)
};

// The hint lists have no record of their own here: they sit at the top level.
struct CompactFluentHdf5Summary {
    // Built from the full summary's root attributes through compact_attribute.
    BoundedList<CompactHdf5Attribute> root_attributes;
    BoundedList<CompactHdf5Group> groups;
    BoundedList<CompactHdf5Dataset> datasets;
    BoundedList<std::string> zone_paths;
    BoundedList<std::string> boundary_paths;
    BoundedList<std::string> settings_paths;
    KORVANE_FIELDS(CompactFluentHdf5Summary, root_attributes, groups, datasets, zone_paths, boundary_paths,
                   settings_paths)
};

// Each converter clamps texts and bounds nested lists, and compact_fluent calls the other three.
CompactHdf5Attribute compact_attribute(const Hdf5AttributeInfo& full);
CompactHdf5Group compact_group(const Hdf5GroupInfo& full);
CompactHdf5Dataset compact_dataset(const Hdf5DatasetInfo& full);
CompactFluentHdf5Summary compact_fluent(const FluentHdf5Summary& full);

}  // namespace korvane
