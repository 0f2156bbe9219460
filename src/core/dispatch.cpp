#include "core/dispatch.hpp"

#include <cstdint>

#include "core/parsers/hdf5_worker.hpp"
#include "core/parsers/readers.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "core/support/walker.hpp"

namespace korvane {

namespace {

struct SuffixRule {
    std::string_view suffix;
    SimFormat format;
};
constexpr SuffixRule kSuffixes[] = {
    {".mph", SimFormat::ComsolMph},         {".inp", SimFormat::AbaqusInp},
    {".inc", SimFormat::AbaqusInp},         {".cas.h5", SimFormat::FluentHdf5},
    {".msh.h5", SimFormat::FluentHdf5},     {".aedt", SimFormat::HfssAedt},
    {".aedtz", SimFormat::HfssAedt},        {".mechdb", SimFormat::AnsysMechanical},
    {".mechdat", SimFormat::AnsysMechanical}, {".tzr", SimFormat::IcepakTzr},
    {".floxml", SimFormat::FlothermFloxml}, {".xml", SimFormat::FlothermFloxml},
    {".pack", SimFormat::FlothermPack},
};

// Runs the reader of `format` and wraps its record. HDF5 files go to the call's worker.
Result<FormatSummary> run_reader(SimFormat format, const std::string& path, std::uint64_t max_bytes,
                                 parsers::Hdf5Worker& worker) {
    auto wrap = [](auto r) -> Result<FormatSummary> {
        if (!r) return std::unexpected(std::move(r.error()));
        return FormatSummary(std::move(*r));
    };
    switch (format) {
        case SimFormat::ComsolMph: return wrap(parsers::inspect_comsol_mph(path));
        case SimFormat::AbaqusInp: return wrap(parsers::inspect_abaqus_inp(path));
        case SimFormat::FluentHdf5: return wrap(parsers::inspect_fluent_hdf5(path, worker));
        case SimFormat::HfssAedt: return wrap(parsers::inspect_hfss_aedt(path, max_bytes));
        case SimFormat::AnsysMechanical: return wrap(parsers::inspect_mechanical_mechdb(path, max_bytes, worker));
        case SimFormat::IcepakTzr: return wrap(parsers::inspect_icepak_tzr(path, max_bytes));
        case SimFormat::FlothermFloxml: return wrap(parsers::inspect_flotherm_floxml(path, max_bytes));
        case SimFormat::FlothermPack: return wrap(parsers::inspect_flotherm_pack(path, max_bytes));
    }
    return std::unexpected(KorvaneError::msg("unknown format"));
}

Result<KorvaneResult> inspect_as(SimFormat format, const std::string& path, std::uint64_t max_bytes,
                                 bool include_paths, parsers::Hdf5Worker& worker) {
    auto summary = run_reader(format, path, max_bytes, worker);
    if (!summary) return std::unexpected(std::move(summary.error()));
    KorvaneResult r{.path = {}, .file_name = text::file_name_text(path), .format = format, .ok = true,
                    .warnings = {}, .summary = std::move(*summary)};
    if (include_paths) r.path = text::lossy_utf8(path);
    return r;
}

}  // namespace

std::optional<SimFormat> detect_format(const std::string& path) {
    auto name = text::lowered_file_name(path);
    if (!name) return std::nullopt;
    for (const auto& rule : kSuffixes) {
        if (!name->ends_with(rule.suffix)) continue;
        if (rule.suffix == ".xml" && !parsers::has_flotherm_root(path)) return std::nullopt;
        return rule.format;
    }
    return std::nullopt;
}

bool should_include(std::string_view path, const std::vector<std::string>& patterns) {
    auto name = text::lowered_file_name(path);
    if (!name) return false;
    for (const auto& raw : patterns) {
        std::string pattern = text::to_ascii_lower(text::trim_unicode(raw));
        if (pattern.empty()) continue;
        if (pattern == "*") return true;
        if (pattern.front() == '*') {
            if (name->ends_with(std::string_view(pattern).substr(1))) return true;
        } else if (*name == pattern) {
            return true;
        }
    }
    return false;
}

Result<KorvaneResult> inspect_path(const std::string& path, const InspectOptions& options,
                                   InterruptCheck interrupted) {
    std::optional<SimFormat> format = options.format ? options.format : detect_format(path);
    if (!format) return std::unexpected(KorvaneError::unsupported_format(text::lossy_utf8(path)));
    parsers::Hdf5Worker worker(interrupted, /*one_file=*/true);
    return inspect_as(*format, path, options.max_bytes, options.include_paths, worker);
}

Result<std::vector<KorvaneResult>> scan_paths(const std::vector<std::string>& paths, ScanOptions options,
                                              InterruptCheck interrupted) {
    std::vector<KorvaneResult> results;
    const std::uint64_t max_bytes = options.inspect_options.max_bytes;
    const std::optional<SimFormat> forced = options.inspect_options.format;
    // One worker process for all the HDF5 files of the scan, ended before the scan returns.
    parsers::Hdf5Worker worker(interrupted);
    // Asked before each input and each entry of a walk, so that a long walk stops as soon as
    // the caller is interrupted, not after it.
    auto stop_now = [&] { return interrupted && interrupted(); };

    // Returns an error to end the scan; a skipped candidate is success.
    auto visit = [&](const std::string& candidate) -> Result<void> {
        std::optional<SimFormat> format = forced ? forced : detect_format(candidate);
        if (!format) return {};
        auto r = inspect_as(*format, candidate, max_bytes, options.include_paths, worker);
        if (!r) return std::unexpected(std::move(r.error()));
        results.push_back(std::move(*r));
        return {};
    };

    for (const auto& input : paths) {
        if (stop_now()) return std::unexpected(interrupted_error());
        if (is_regular_file(input)) {
            if (!should_include(input, options.include_patterns)) continue;
            if (auto r = visit(input); !r) return std::unexpected(std::move(r.error()));
            continue;
        }
        DirWalker walker(input, options.recursive ? SIZE_MAX : 1);
        while (auto entry = walker.next()) {
            if (stop_now()) return std::unexpected(interrupted_error());
            // The listing's type is not enough to make a candidate: a file the listing shows
            // may still be out of reach (a directory that can be listed but not searched, a
            // path longer than the system takes), and such an entry is skipped, not read. The
            // name test and a listed directory settle an entry without the stat.
            if (!entry->ok || entry->is_dir) continue;
            if (!should_include(entry->path, options.include_patterns)) continue;
            if (!is_regular_file(entry->path)) continue;
            if (auto r = visit(entry->path); !r) return std::unexpected(std::move(r.error()));
        }
    }
    return results;
}

}  // namespace korvane
