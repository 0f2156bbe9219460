/*
 * Name-keyed records shared by several format summaries, each exposing its members through
 * KORVANE_FIELDS; the optional members stay empty when the source gives no text.
 */
#pragma once
// Small records shared by several formats.

#include <cstdint>
#include <optional>
#include <string>

#include "core/schema/record.hpp"

namespace korvane {

struct NamedCount {
    std::string name;
    std::uint64_t count = 0;
    KORVANE_FIELDS(NamedCount, name, count)
};

struct NamedValue {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> reference;
    KORVANE_FIELDS(NamedValue, name, value, reference)
};

struct SizeBucket {
    std::string bucket;
    std::uint64_t bytes = 0;
    KORVANE_FIELDS(SizeBucket, bucket, bytes)
};

}  // namespace korvane
