#pragma once
// The HDF5 inspectors. They run inside korvane-hdf5-worker only: the HDF5 library crashes on
// some damaged files, so it never runs in the caller's process.

#include <cstdint>
#include <expected>
#include <string>

#include "core/schema/fluent.hpp"
#include "core/schema/mechanical.hpp"

namespace korvane::hdf5 {

// The failure that ended an inspection: the HDF5 library's error text, or "I/O error: ..."
// when the file cannot be read at all.
struct Hdf5InspectError {
    std::string text;
    std::string display() const { return "hdf5 read failed: " + text; }
};

template <class T>
using H5Result = std::expected<T, Hdf5InspectError>;

H5Result<FluentHdf5Summary> inspect_fluent_hdf5(const std::string& path);
// `max_bytes` caps the bytes used of each named stream and the inflated part stream.
H5Result<MechanicalMechdbSummary> inspect_mechanical_mechdb(const std::string& path, std::uint64_t max_bytes);

}  // namespace korvane::hdf5
