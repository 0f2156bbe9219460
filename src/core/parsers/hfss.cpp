// AEDT projects: a plain ".aedt" text, or a ".aedtz" ZIP archive that carries one. The text is
// streamed through the line filter in large blocks, so a project of several gigabytes costs
// one block of memory plus the retained lines (at most the byte budget).

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "core/parsers/hfss.hpp"
#include "core/parsers/readers.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "core/support/zip_archive.hpp"

namespace korvane::parsers {

namespace {

constexpr std::size_t kBlockBytes = std::size_t(1) << 20;

struct Retained {
    std::string text;
    bool truncated = false;
    std::optional<std::string> source_member;
};

Result<Retained> read_plain(const std::string& path, std::uint64_t max_bytes) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto block = std::make_unique_for_overwrite<char[]>(kBlockBytes);
    AedtLineFilter filter(max_bytes);
    for (;;) {
        auto got = read_some(fd->get(), block.get(), kBlockBytes);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        filter.feed(block.get(), *got);
        if (*got < kBlockBytes) break;  // read_some fills the block unless the file ended
    }
    filter.finish();
    return Retained{filter.take_text(), filter.truncated(), std::nullopt};
}

// The first member whose name ends in ".aedt" is the project; the members before it are
// opened (so that an encrypted or unsupported one fails the file) but not read.
Result<Retained> read_archive(const std::string& path, std::uint64_t max_bytes) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto archive = zip::Archive::open(std::move(*fd));
    if (!archive) return std::unexpected(KorvaneError::zip(std::move(archive.error())));
    for (std::size_t i = 0; i < archive->size(); ++i) {
        if (auto opened = archive->open_member(i); !opened)
            return std::unexpected(KorvaneError::zip(std::move(opened.error())));
        const std::string& name = archive->member(i).name;
        if (!text::to_ascii_lower(name).ends_with(".aedt")) continue;
        AedtLineFilter filter(max_bytes);
        auto streamed = archive->stream_member(i, [&filter](const char* data, std::size_t n) {
            filter.feed(data, n);
            return true;
        });
        if (!streamed) return std::unexpected(zip::as_error(streamed.error()));
        filter.finish();
        return Retained{filter.take_text(), filter.truncated(), name};
    }
    return std::unexpected(KorvaneError::msg("AEDTZ archive did not contain an .aedt member"));
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<HfssAedtSummary> inspect_hfss_aedt(const std::string& path, std::uint64_t max_bytes) {
    auto name = text::lowered_file_name(path);
    bool archive = name && name->ends_with(".aedtz");
    auto retained = archive ? read_archive(path, max_bytes) : read_plain(path, max_bytes);
    if (!retained) return std::unexpected(std::move(retained.error()));
    // The files beside the project are named after the path's text, and only tested.
    std::string shown = text::lossy_utf8(path);
    bool lock = path_exists(shown + ".lock");
    bool results = is_directory(shown + "results");
    return parse_aedt_text(retained->text, std::move(retained->source_member), retained->truncated, lock, results);
}

}  // namespace korvane::parsers
