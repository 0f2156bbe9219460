/*
 * Has the HDF5 worker process read a Fluent HDF5 file, then decodes its JSON reply into a summary.
 */
#include "core/parsers/hdf5_worker.hpp"
#include "core/parsers/readers.hpp"

namespace korvane::parsers {

Result<FluentHdf5Summary> inspect_fluent_hdf5(const std::string& path, Hdf5Worker& worker) {
    return inspect_in_worker<FluentHdf5Summary>(worker, SimFormat::FluentHdf5, path, 0);
}

}  // namespace korvane::parsers
