#pragma once
// The reader of each format: the path (raw bytes) and, for five formats, the byte budget. The
// two HDF5 formats are read by the worker process that the caller holds for its call.

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/schema/result.hpp"

namespace korvane::parsers {

class Hdf5Worker;

Result<ComsolMphSummary> inspect_comsol_mph(const std::string& path);
Result<AbaqusInpSummary> inspect_abaqus_inp(const std::string& path);
Result<FluentHdf5Summary> inspect_fluent_hdf5(const std::string& path, Hdf5Worker& worker);
Result<HfssAedtSummary> inspect_hfss_aedt(const std::string& path, std::uint64_t max_bytes);
Result<MechanicalMechdbSummary> inspect_mechanical_mechdb(const std::string& path, std::uint64_t max_bytes,
                                                           Hdf5Worker& worker);
Result<IcepakTzrSummary> inspect_icepak_tzr(const std::string& path, std::uint64_t max_bytes);
Result<FlothermFloxmlSummary> inspect_flotherm_floxml(const std::string& path, std::uint64_t max_bytes);
Result<FlothermPackSummary> inspect_flotherm_pack(const std::string& path, std::uint64_t max_bytes);

// True when the file's first element is a FloXML root; never fails.
bool has_flotherm_root(const std::string& path);

}  // namespace korvane::parsers
