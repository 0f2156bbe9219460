/*
 * Pairs each inspected file's result with one format-specific summary, held in a variant whose
 * alternative index doubles as the SimFormat value. The variant is encoded as a tagged object, and
 * write_json reaches it through its custom fallback because the variant is not a record.
 */
#pragma once
// The result of one inspected file and its format-specific record.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/schema/abaqus.hpp"
#include "core/schema/comsol.hpp"
#include "core/schema/floxml.hpp"
#include "core/schema/fluent.hpp"
#include "core/schema/format.hpp"
#include "core/schema/hfss.hpp"
#include "core/schema/icepak.hpp"
#include "core/schema/mechanical.hpp"
#include "core/schema/pack.hpp"
#include "core/schema/record.hpp"

namespace korvane {

// One alternative per SimFormat, in SimFormat order: index() is the format.
using FormatSummary = std::variant<ComsolMphSummary, AbaqusInpSummary, FluentHdf5Summary, HfssAedtSummary,
                                   MechanicalMechdbSummary, IcepakTzrSummary, FlothermFloxmlSummary,
                                   FlothermPackSummary>;
// Adding a format without its summary alternative, or a summary alternative without its format,
// stops compilation here.
static_assert(std::variant_size_v<FormatSummary> == kFormatCount);

// This is correct only while the alternatives follow SimFormat order, and the assertion above
// checks that by count alone.
inline SimFormat format_of(const FormatSummary& s) { return static_cast<SimFormat>(s.index()); }

// {"kind": <format text>, "data": <record>}
inline void write_format_summary(JsonWriter& w, const auto& variant) {
    w.begin_object();
    w.key("kind");
    w.string(format_text(static_cast<SimFormat>(variant.index())));
    w.key("data");
    std::visit([&](const auto& rec) { write_json(w, rec); }, variant);
    w.end_object();
}
inline void write_json_custom(JsonWriter& w, const FormatSummary& s) { write_format_summary(w, s); }

struct KorvaneResult {
    Omissible<std::string> path;
    std::string file_name;
    SimFormat format = SimFormat::ComsolMph;
    bool ok = true;
    std::vector<std::string> warnings;
    // Default construction holds the first alternative, ComsolMphSummary, which matches the
    // default format above.
    FormatSummary summary;
    KORVANE_FIELDS(KorvaneResult, path, file_name, format, ok, warnings, summary)
};

}  // namespace korvane
