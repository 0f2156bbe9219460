/*
 * Declares the compact COMSOL record, its two item records and their converters, each record
 * listing its fields once so that write_json encodes it with no further code. Optional texts and
 * the runnable flag are written as null when absent, and each list becomes an object holding
 * total, sample and truncated.
 */
#pragma once

#include "core/schema/comsol.hpp"
#include "core/summary/bounded.hpp"

namespace korvane {

// A parameter whose value and reference may be absent, in which case they encode as null.
struct CompactNamedValue {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> reference;
    KORVANE_FIELDS(CompactNamedValue, name, value, reference)
};

struct CompactSizeBucket {
    std::string bucket;
    std::uint64_t bytes = 0;
    KORVANE_FIELDS(CompactSizeBucket, bucket, bytes)
};

// Keeps the full summary's scalar fields but replaces each list with at most eight converted items
// plus the full count.
struct CompactComsolMphSummary {
    std::optional<std::string> schema;
    std::optional<std::string> saved_in;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> comsol_version;
    std::optional<std::string> node_type;
    std::optional<bool> is_runnable;
    BoundedList<CompactNamedValue> parameters;
    BoundedList<std::string> physics_tags;
    BoundedList<std::string> study_tags;
    BoundedList<std::string> material_tags;
    BoundedList<std::string> used_licenses;
    BoundedList<CompactSizeBucket> size_breakdown;
    BoundedList<std::string> entries;
    KORVANE_FIELDS(CompactComsolMphSummary, schema, saved_in, title, description, comsol_version, node_type,
                   is_runnable, parameters, physics_tags, study_tags, material_tags, used_licenses, size_breakdown,
                   entries)
};

CompactNamedValue compact_named_value(const NamedValue& item);
CompactSizeBucket compact_size_bucket(const SizeBucket& item);
CompactComsolMphSummary compact_comsol(const ComsolMphSummary& full);

}  // namespace korvane
