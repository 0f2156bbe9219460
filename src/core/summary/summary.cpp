/*
 * Builds the summary view of one result. The path and file name are clamped and the warnings
 * bounded. The format-specific record is sent to its compact_* converter through std::visit, and
 * the fixed limitation sentences for the format are attached. clamp_text and limitations_of also
 * serve the compact converters in the other files.
 */
#include "core/summary/summary.hpp"

#include <array>

namespace korvane {

// Text within kClampBytes is returned whole. Longer text keeps at most kClampBytes bytes and gets
// a three-byte marker appended, so the result is at most kClampBytes + 3 bytes.
std::string clamp_text(const std::string& text) {
    if (text.size() <= kClampBytes) return text;
    // Backs up over continuation bytes (10xxxxxx) so that no character is split. If a three-byte
    // character starts at kClampBytes - 1, cut drops to kClampBytes - 1 and that whole character
    // is left out.
    std::size_t cut = kClampBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out;
    out.reserve(cut + 3);
    out.append(text, 0, cut);
    out.append("\xE2\x80\xA6");
    return out;
}

std::optional<std::string> clamp_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return clamp_text(*text);
}

const std::vector<std::string_view>& limitations_of(SimFormat format) {
    // There is one row per format, in SimFormat order, indexed without a check, so format must be
    // one of the kFormatCount values. The static table lives for the whole program, which keeps
    // the returned reference valid.
    static const std::array<std::vector<std::string_view>, kFormatCount> table = {{
        {"Shallow archive metadata only; geometry, mesh, solution data, and model semantics are not evaluated."},
        {"Keyword inventory only; generated entities and solver semantics are not evaluated."},
        {"Shallow HDF5 structure and metadata only; field arrays and case/data consistency are not evaluated."},
        {"Shallow AEDT section inventory only; component payloads, solved fields, and electromagnetic or "
         "thermal-fluid model semantics are not evaluated."},
        {"Shallow Mechanical database inventory only; mesh payloads, result arrays, material curves, and solver "
         "semantics are not evaluated.",
         "Object categories use observed Mechanical database type identifiers and may require vendor-tool "
         "confirmation across releases."},
        {"Archive inventory only; Icepak Classic model payloads, mesh, results, and solver semantics are not "
         "decoded."},
        {"Shallow FloXML structure only; references, geometry validity, mesh generation, result fields, and solver "
         "semantics are not evaluated.",
         "Proprietary FloTHERM PDML project payloads are not decoded."},
        {"Archive inventory only; proprietary PDML payloads, mesh and result fields, and solver semantics are not "
         "decoded."},
    }};
    return table[static_cast<std::size_t>(format)];
}

namespace {
CompactFormatSummary compact(const FormatSummary& s) {
    // The last branch hands whatever type is left to compact_pack, so any new summary type needs
    // its own branch above it.
    return std::visit(
        [](const auto& rec) -> CompactFormatSummary {
            using T = std::remove_cvref_t<decltype(rec)>;
            if constexpr (std::is_same_v<T, ComsolMphSummary>) return compact_comsol(rec);
            else if constexpr (std::is_same_v<T, AbaqusInpSummary>) return compact_abaqus(rec);
            else if constexpr (std::is_same_v<T, FluentHdf5Summary>) return compact_fluent(rec);
            else if constexpr (std::is_same_v<T, HfssAedtSummary>) return compact_hfss(rec);
            else if constexpr (std::is_same_v<T, MechanicalMechdbSummary>) return compact_mechanical(rec);
            else if constexpr (std::is_same_v<T, IcepakTzrSummary>) return compact_icepak(rec);
            else if constexpr (std::is_same_v<T, FlothermFloxmlSummary>) return compact_floxml(rec);
            else return compact_pack(rec);
        },
        s);
}
}  // namespace

KorvaneSummaryResult summarize_result(const KorvaneResult& result) {
    KorvaneSummaryResult s;
    s.summary = compact(result.summary);
    if (result.path) s.path = clamp_text(*result.path);
    s.file_name = clamp_text(result.file_name);
    s.format = result.format;
    s.ok = result.ok;
    s.warnings = bounded_texts(result.warnings);
    // The format is taken from the summary variant itself, not from result.format.
    const auto& sentences = limitations_of(format_of(result.summary));
    s.limitations.assign(sentences.begin(), sentences.end());
    return s;
}

}  // namespace korvane
