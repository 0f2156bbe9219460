#pragma once
// The item records of an HDF5 structure listing, shared by the Fluent and Mechanical records.

#include <cstdint>
#include <string>
#include <vector>

#include "core/schema/record.hpp"

namespace korvane {

// One attribute: its name and the fixed text rendering of its typed value ("U64(4096)").
struct Hdf5AttributeInfo {
    std::string name;
    std::string value;
    KORVANE_FIELDS(Hdf5AttributeInfo, name, value)
};

// One group below the root: "/" followed by the names from the root down.
struct Hdf5GroupInfo {
    std::string path;
    std::vector<Hdf5AttributeInfo> attributes;  // ascending by name
    KORVANE_FIELDS(Hdf5GroupInfo, path, attributes)
};

struct Hdf5DatasetInfo {
    std::string path;
    std::vector<std::uint64_t> shape;  // slowest-varying first; empty for a scalar
    std::string dtype;                 // the element type's text ("F64", "Compound([...])")
    std::vector<Hdf5AttributeInfo> attributes;
    KORVANE_FIELDS(Hdf5DatasetInfo, path, shape, dtype, attributes)
};

}  // namespace korvane
