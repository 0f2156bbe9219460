#pragma once
// The summary view: a bounded, self-describing record for one full result.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/schema/result.hpp"
#include "core/summary/bounded.hpp"
#include "core/summary/compact_abaqus.hpp"
#include "core/summary/compact_comsol.hpp"
#include "core/summary/compact_floxml.hpp"
#include "core/summary/compact_fluent.hpp"
#include "core/summary/compact_hfss.hpp"
#include "core/summary/compact_icepak.hpp"
#include "core/summary/compact_mechanical.hpp"
#include "core/summary/compact_pack.hpp"

namespace korvane {

// One alternative per SimFormat, in SimFormat order, like FormatSummary.
using CompactFormatSummary =
    std::variant<CompactComsolMphSummary, CompactAbaqusInpSummary, CompactFluentHdf5Summary, CompactHfssAedtSummary,
                 CompactMechanicalMechdbSummary, CompactIcepakTzrSummary, CompactFlothermFloxmlSummary,
                 CompactFlothermPackSummary>;
static_assert(std::variant_size_v<CompactFormatSummary> == kFormatCount);

inline void write_json_custom(JsonWriter& w, const CompactFormatSummary& s) { write_format_summary(w, s); }

struct KorvaneSummaryResult {
    std::uint32_t schema_version = 1;
    std::string view = "summary";
    Omissible<std::string> path;
    std::string file_name;
    SimFormat format = SimFormat::ComsolMph;
    bool ok = true;
    BoundedList<std::string> warnings;
    std::vector<std::string> limitations;
    CompactFormatSummary summary;
    KORVANE_FIELDS(KorvaneSummaryResult, schema_version, view, path, file_name, format, ok, warnings, limitations,
                   summary)
};

// The fixed sentences that say what the inspection of a format leaves out.
const std::vector<std::string_view>& limitations_of(SimFormat format);

KorvaneSummaryResult summarize_result(const KorvaneResult& result);

}  // namespace korvane
