// COMSOL model archives (".mph", ZIP): every member is listed and counted into a size bucket
// from its directory entry; only five small members with fixed names are read, whole, as
// text. Mesh, geometry and solution members are opened (their local header) but never decoded.

#include <algorithm>
#include <array>
#include <string_view>

#include "core/parsers/comsol_model.hpp"
#include "core/parsers/readers.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "core/support/zip_archive.hpp"

namespace korvane::parsers {

namespace {

using std::string;
using std::string_view;

// The named members are model descriptions of a few kilobytes to megabytes; a member larger
// than this is refused instead of being inflated into memory.
constexpr std::uint64_t kMemberLimit = 512ull << 20;
// "smodel.json" is parsed into a tree whose parser takes about fourteen bytes per byte of text
// up front (a deflated member of half a megabyte once cost seven gigabytes); its own, lower
// limit keeps that below a gigabyte.
constexpr std::uint64_t kJsonMemberLimit = 64ull << 20;

// Bucket names in byte order, the order of the size breakdown.
constexpr std::array<string_view, 5> kBuckets = {"binary", "data", "geometry", "mesh", "solution"};
enum Bucket { Binary, Data, Geometry, Mesh, Solution };

Bucket bucket_of(const string& name) {
    string n = text::to_ascii_lower(name);
    auto contains = [&](string_view s) { return n.find(s) != string::npos; };
    if (contains("solution") || n.starts_with("savepoint")) return Solution;
    if (contains("mesh")) return Mesh;
    if (contains("geometry") || contains("geommanager")) return Geometry;
    if (n.ends_with(".mphbin")) return Binary;
    return Data;
}

enum class Slot { None, FileVersion, ModelInfo, DModel, SModel, Licenses };

Slot slot_of(const string& name) {
    if (name == "fileversion") return Slot::FileVersion;
    if (name == "modelinfo.xml") return Slot::ModelInfo;
    if (name == "dmodel.xml") return Slot::DModel;
    if (name == "smodel.json") return Slot::SModel;
    if (name == "usedlicenses.txt") return Slot::Licenses;
    return Slot::None;
}

std::vector<string> license_lines(string_view text) {
    std::vector<string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        string_view line = text::trim_unicode(text.substr(start, nl == string_view::npos ? string_view::npos : nl - start));
        if (!line.empty()) lines.emplace_back(line);
        if (nl == string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

void assign_file_version(ComsolMphSummary& rec, string_view text) {
    string_view t = text::trim_unicode(text);
    std::size_t colon = t.find(':');
    if (colon != string_view::npos) {
        rec.schema = string(text::trim_unicode(t.substr(0, colon)));
        rec.saved_in = string(text::trim_unicode(t.substr(colon + 1)));
    } else if (!t.empty()) {
        rec.saved_in = string(t);
    }
}

}  // namespace

Result<ComsolMphSummary> inspect_comsol_mph(const string& path) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto archive = zip::Archive::open(std::move(*fd));
    if (!archive) return std::unexpected(KorvaneError::zip(std::move(archive.error())));

    ComsolMphSummary rec;
    std::array<std::optional<std::uint64_t>, kBuckets.size()> totals;
    std::optional<string> file_version, modelinfo, dmodel, smodel;

    for (std::size_t i = 0; i < archive->size(); ++i) {
        const zip::Member& m = archive->member(i);
        Slot slot = slot_of(m.name);
        std::optional<string> text;
        if (slot == Slot::None) {
            if (auto opened = archive->open_member(i); !opened)
                return std::unexpected(KorvaneError::zip(std::move(opened.error())));
        } else {
            auto data = archive->read_member(i, slot == Slot::SModel ? kJsonMemberLimit : kMemberLimit);
            if (!data) return std::unexpected(zip::as_error(data.error()));
            if (!text::is_valid_utf8(*data)) return std::unexpected(KorvaneError::io(string(kInvalidUtf8Text)));
            text = std::move(*data);
        }

        rec.entries.push_back(m.name);
        auto& total = totals[bucket_of(m.name)];
        // The bucket totals wrap around like plain unsigned sums.
        total = total.value_or(0) + m.uncompressed_size;

        switch (slot) {
            case Slot::FileVersion: file_version = std::move(text); break;
            case Slot::ModelInfo: modelinfo = std::move(text); break;
            case Slot::DModel: dmodel = std::move(text); break;
            case Slot::SModel: smodel = std::move(text); break;
            case Slot::Licenses: rec.used_licenses = license_lines(*text); break;
            case Slot::None: break;
        }
    }
    std::sort(rec.entries.begin(), rec.entries.end());

    if (file_version) assign_file_version(rec, *file_version);

    if (modelinfo) {
        ModelInfo info;
        if (auto r = interpret_modelinfo(*modelinfo, info); !r) return std::unexpected(std::move(r.error()));
        rec.title = std::move(info.title);
        rec.description = std::move(info.description);
        rec.comsol_version = std::move(info.comsol_version);
        rec.node_type = std::move(info.node_type);
        rec.is_runnable = info.is_runnable;
    }
    TreeInfo from_dmodel, from_smodel;
    if (dmodel) {
        auto r = interpret_dmodel(*dmodel);
        if (!r) return std::unexpected(std::move(r.error()));
        from_dmodel = std::move(*r);
    }
    if (smodel) {
        auto r = interpret_smodel(*smodel);
        if (!r) return std::unexpected(std::move(r.error()));
        from_smodel = std::move(*r);
    }
    rec.parameters = std::move(from_dmodel.parameters);
    rec.physics_tags = merge_sorted(std::move(from_dmodel.physics_tags), std::move(from_smodel.physics_tags));
    rec.study_tags = merge_sorted(std::move(from_dmodel.study_tags), std::move(from_smodel.study_tags));
    rec.material_tags = merge_sorted(std::move(from_dmodel.material_tags), std::move(from_smodel.material_tags));

    for (std::size_t b = 0; b < kBuckets.size(); ++b)
        if (totals[b]) rec.size_breakdown.push_back({string(kBuckets[b]), *totals[b]});
    return rec;
}

}  // namespace korvane::parsers
