/*
 * Reads an Ansys Mechanical database in the caller's HDF5 worker, passing the path, byte budget
 * and AnsysMechanical tag to inspect_in_worker.
 */
#include "core/parsers/hdf5_worker.hpp"
#include "core/parsers/readers.hpp"

namespace korvane::parsers {

Result<MechanicalMechdbSummary> inspect_mechanical_mechdb(const std::string& path, std::uint64_t max_bytes,
                                                           Hdf5Worker& worker) {
    return inspect_in_worker<MechanicalMechdbSummary>(worker, SimFormat::AnsysMechanical, path, max_bytes);
}

}  // namespace korvane::parsers
