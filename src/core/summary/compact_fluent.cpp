/*
 * Turns a full Fluent HDF5 summary into its compact form. Root attributes, groups and datasets
 * become bounded lists of converted items, and each group's and dataset's own attributes are
 * bounded again.
 */
#include "core/summary/compact_fluent.hpp"

namespace korvane {

CompactHdf5Attribute compact_attribute(const Hdf5AttributeInfo& full) {
    return {.name = clamp_text(full.name), .value = clamp_text(full.value)};
}

CompactHdf5Group compact_group(const Hdf5GroupInfo& full) {
    return {.path = clamp_text(full.path), .attributes = bounded(full.attributes, compact_attribute)};
}

CompactHdf5Dataset compact_dataset(const Hdf5DatasetInfo& full) {
    // The identity converter samples the first eight extents: a rank-10 shape gives total 10,
    // eight extents and truncated true.
    return {
        .path = clamp_text(full.path),
        .shape = bounded(full.shape, [](std::uint64_t extent) { return extent; }),
        .dtype = clamp_text(full.dtype),
        .attributes = bounded(full.attributes, compact_attribute),
    };
}

CompactFluentHdf5Summary compact_fluent(const FluentHdf5Summary& full) {
    return {
        .root_attributes = bounded(full.root_attributes, compact_attribute),
        .groups = bounded(full.groups, compact_group),
        .datasets = bounded(full.datasets, compact_dataset),
        .zone_paths = bounded_texts(full.hints.zone_paths),
        .boundary_paths = bounded_texts(full.hints.boundary_paths),
        .settings_paths = bounded_texts(full.hints.settings_paths),
    };
}

}  // namespace korvane
