// FloTHERM pack archives: an inventory taken from the ZIP directory and each entry's local
// header. Entry data is never read, so the cost follows the number of entries, not the bytes.

#include <limits>
#include <string_view>

#include "core/parsers/readers.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "core/support/zip_archive.hpp"

namespace korvane::parsers {

namespace {

// Clamps at the uint64 maximum instead of wrapping: max-1 plus 5 gives max, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<FlothermPackSummary> inspect_flotherm_pack(const std::string& path, std::uint64_t max_bytes) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto archive = zip::Archive::open(std::move(*fd));
    if (!archive) return std::unexpected(KorvaneError::zip(std::move(archive.error())));
    if (archive->size() == 0)
        return std::unexpected(KorvaneError::msg("FloTHERM pack archive did not contain any ZIP entries"));

    FlothermPackSummary rec;
    std::uint64_t listed = 0;
    std::optional<std::string> candidate;
    // Only whether the top-level names are exactly one text matters, so the first one and a
    // flag stand in for the whole set.
    std::optional<std::string> top_level;
    bool several_top_level = false;
    std::string lowered;

    for (std::size_t i = 0; i < archive->size(); ++i) {
        // Each member is opened in turn; one failure ends the inspection with a zip error and no
        // partial summary.
        if (auto opened = archive->open_member(i); !opened)
            return std::unexpected(KorvaneError::zip(std::move(opened.error())));
        const zip::Member& m = archive->member(i);
        const std::string& stored = m.name;
        std::string name = stored;
        for (char& c : name)
            if (c == '\\') c = '/';
        // Directory status comes from the stored name's final character, either separator; an
        // empty name counts as a file.
        bool directory = !stored.empty() && (stored.back() == '/' || stored.back() == '\\');

        rec.compressed_bytes = saturating_add(rec.compressed_bytes, m.compressed_size);
        rec.uncompressed_bytes = saturating_add(rec.uncompressed_bytes, m.uncompressed_size);

        // Text before the first slash, or the whole name: "Board.pack/PDProject/group" gives
        // "Board.pack"; a leading "/" gives an empty component, which is not compared.
        std::string_view first = std::string_view(name).substr(0, name.find('/'));
        if (!first.empty() && !several_top_level) {
            if (!top_level) top_level = std::string(first);
            else if (*top_level != first) several_top_level = true;
        }

        lowered.assign(name);
        for (char& c : lowered) c = text::ascii_lower(c);
        // The pattern's leading slash needs a folder above PDProject, so a top-level
        // "PDProject/group" does not match; the last match sets the candidate.
        if (ends_with(lowered, "/pdproject/group")) {
            rec.project_data_present = true;
            candidate = std::string(first);
        }
        if (lowered.find("/datasets/basesolution/") != std::string::npos) rec.base_solution_present = true;

        // An oversized name is skipped without advancing the total, so a later shorter name may
        // still be listed; counts and sizes still cover every member.
        std::uint64_t with = saturating_add(listed, name.size());
        if (with <= max_bytes) {
            listed = with;
            rec.entries.push_back({std::move(name), directory, m.compressed_size, m.uncompressed_size});
        } else {
            rec.truncated = true;
        }
        if (directory) ++rec.directory_count;
        else ++rec.file_count;
    }
    rec.entry_count = archive->size();

    // A folder holding PDProject/group wins over a single shared top-level name; with neither, no
    // directory is set.
    if (candidate) rec.project_directory = std::move(candidate);
    else if (top_level && !several_top_level) rec.project_directory = std::move(top_level);
    // Text before the first dot: "Board.v2.pack" gives "Board"; a name without a dot is kept
    // whole.
    if (rec.project_directory) rec.project_name = rec.project_directory->substr(0, rec.project_directory->find('.'));
    return rec;
}

}  // namespace korvane::parsers
