#include "core/parsers/hdf5_worker.hpp"
#include "core/parsers/readers.hpp"

namespace korvane::parsers {

Result<FluentHdf5Summary> inspect_fluent_hdf5(const std::string& path) {
    return inspect_in_worker<FluentHdf5Summary>("fluent-hdf5", path, 0);
}

}  // namespace korvane::parsers
