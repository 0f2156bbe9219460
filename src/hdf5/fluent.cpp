// The reader of "fluent-hdf5": the structure listing of a Fluent case or mesh file plus the
// paths that mention zones, boundaries or settings.

#include <string_view>

#include "core/support/text.hpp"
#include "hdf5/h5.hpp"

namespace korvane::hdf5 {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

void add_hints(FluentHdf5Hints& hints, const std::string& path) {
    std::string lower = text::to_ascii_lower(path);
    if (contains(lower, "zone")) hints.zone_paths.push_back(path);
    // "boundaries" is no extension of "boundary", so it is tested on its own.
    if (contains(lower, "boundary") || contains(lower, "boundaries") || contains(lower, "bc"))
        hints.boundary_paths.push_back(path);
    if (contains(lower, "setting") || contains(lower, "solver") || contains(lower, "model"))
        hints.settings_paths.push_back(path);
}

}  // namespace

H5Result<FluentHdf5Summary> inspect_fluent_hdf5(const std::string& path) {
    auto file = open_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    FluentHdf5Summary summary;
    if (auto r = walk_group(file->get(), "", summary.groups, summary.datasets); !r)
        return std::unexpected(std::move(r.error()));
    Hid root(H5Gopen2(file->get(), "/", H5P_DEFAULT));
    if (!root.valid()) return std::unexpected(to_err("unable to open the root group"));
    H5O_info_t info;
    if (H5Oget_info2(root.get(), &info, H5O_INFO_BASIC) < 0)
        return std::unexpected(to_err("unable to read the object of a group"));
    auto headers = StoredHeaders::of(file->get());
    if (!headers) return std::unexpected(std::move(headers.error()));
    auto attrs = read_attributes(root.get(), StoredObject::read(*headers, info.addr), *headers);
    if (!attrs) return std::unexpected(std::move(attrs.error()));
    summary.root_attributes = attrs_to_vec(*attrs);
    for (const auto& g : summary.groups) add_hints(summary.hints, g.path);
    for (const auto& d : summary.datasets) add_hints(summary.hints, d.path);
    return summary;
}

}  // namespace korvane::hdf5
