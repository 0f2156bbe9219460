/*
 * Builds the compact COMSOL record from the full one. It clamps every text, copies the runnable
 * flag, and samples each list, using a per-item converter for the two structured item types.
 */
#include "core/summary/compact_comsol.hpp"

namespace korvane {

CompactNamedValue compact_named_value(const NamedValue& item) {
    // Braced initialisation is positional, so these three values must stay in the member order of
    // CompactNamedValue.
    return {clamp_text(item.name), clamp_text(item.value), clamp_text(item.reference)};
}

// The byte count is copied as it is; only the bucket label is clamped.
CompactSizeBucket compact_size_bucket(const SizeBucket& item) { return {clamp_text(item.bucket), item.bytes}; }

CompactComsolMphSummary compact_comsol(const ComsolMphSummary& full) {
    return {
        .schema = clamp_text(full.schema),
        .saved_in = clamp_text(full.saved_in),
        .title = clamp_text(full.title),
        .description = clamp_text(full.description),
        .comsol_version = clamp_text(full.comsol_version),
        .node_type = clamp_text(full.node_type),
        .is_runnable = full.is_runnable,
        .parameters = bounded(full.parameters, compact_named_value),
        .physics_tags = bounded_texts(full.physics_tags),
        .study_tags = bounded_texts(full.study_tags),
        .material_tags = bounded_texts(full.material_tags),
        .used_licenses = bounded_texts(full.used_licenses),
        .size_breakdown = bounded(full.size_breakdown, compact_size_bucket),
        .entries = bounded_texts(full.entries),
    };
}

}  // namespace korvane
