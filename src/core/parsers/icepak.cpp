// Icepak classic archives (.tzr): a tar archive, plain or wrapped in gzip. Only the member
// headers are read; the list of members is bounded by the byte budget on their names, while
// the counts, sizes, flags and project folder cover every member.

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/parsers/icepak_tzr.hpp"
#include "core/parsers/readers.hpp"
#include "core/support/files.hpp"
#include "core/support/tar_reader.hpp"
#include "core/support/text.hpp"

namespace korvane::parsers {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

const char* entry_type_of(char flag) {
    switch (flag) {
        case '0':
        case '\0': return "file";
        case '1': return "hard-link";
        case '2': return "symlink";
        case '5': return "directory";
        default: return "other";
    }
}

// Text with "/" separators and without leading "./" components: Windows writers use
// backslashes, and "./" prefixes come from archiving the current directory.
std::string normalise_name(std::string_view raw) {
    std::string name = text::lossy_utf8(raw);
    for (char& c : name)
        if (c == '\\') c = '/';
    std::size_t start = 0;
    while (name.compare(start, 2, "./") == 0) start += 2;
    name.erase(0, start);
    return name;
}

struct Builder {
    IcepakTzrSummary rec;
    std::uint64_t max_bytes = 0;
    std::uint64_t stored_bytes = 0;
    std::optional<std::string> folder;  // first component shared by every name so far; "" once none is
    bool folder_seen = false;

    void add(const tar::Entry& e) {
        std::string name = normalise_name(e.path);
        const char* type = entry_type_of(e.type_flag);
        if (type[0] == 'f') ++rec.file_count;
        else if (type[0] == 'd') ++rec.directory_count;
        rec.uncompressed_bytes = saturating_add(rec.uncompressed_bytes, e.size);

        std::string_view last = name;
        if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
        if (text::iequals_ascii(last, "job")) rec.job_file_present = true;
        if (text::iequals_ascii(last, "model")) rec.model_file_present = true;
        ++rec.entry_count;

        if (auto slash = name.find('/'); slash != std::string::npos) {
            folder_seen = true;
            std::string_view first(name.data(), slash);
            if (!folder) folder = std::string(first);
            else if (*folder != first) folder->clear();
        } else {
            folder = std::string();
        }

        // The budget counts name bytes; the stored entries are also held to one per budget
        // byte, so that a flood of empty names ("./") cannot grow the list without bound.
        std::uint64_t total = saturating_add(stored_bytes, name.size());
        if (total <= max_bytes && rec.entries.size() < max_bytes) {
            stored_bytes = total;
            rec.entries.push_back({.name = std::move(name), .entry_type = type, .bytes = e.size});
        } else {
            rec.truncated = true;
        }
    }
};

}  // namespace

Result<IcepakTzrSummary> read_icepak_tar(tar::ByteSource& src, std::uint64_t max_bytes) {
    Builder b;
    b.max_bytes = max_bytes;
    tar::TarReader reader(src);
    for (;;) {
        auto entry = reader.next();
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry) break;
        b.add(**entry);
    }
    if (b.rec.entry_count == 0) return std::unexpected(KorvaneError::msg("Icepak TZR archive did not contain any tar entries"));
    if (b.folder_seen && b.folder && !b.folder->empty()) b.rec.project_name = std::move(b.folder);
    return std::move(b.rec);
}

Result<IcepakTzrSummary> inspect_icepak_tzr(const std::string& path, std::uint64_t max_bytes) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(std::move(fd.error()));

    unsigned char magic[2];
    auto got = read_some(fd->get(), reinterpret_cast<char*>(magic), 2);
    if (!got || *got < 2) return std::unexpected(KorvaneError::msg("Icepak TZR archive is too short to contain a tar stream"));
    if (::lseek(fd->get(), 0, SEEK_SET) < 0) return std::unexpected(KorvaneError::io_errno(errno));

    const bool gzip = magic[0] == 0x1F && magic[1] == 0x8B;
    std::unique_ptr<tar::ByteSource> src;
    if (gzip) {
        auto gz = tar::gzip_source(fd->get());
        if (!gz) return std::unexpected(std::move(gz.error()));
        src = std::move(*gz);
    } else {
        src = tar::file_source(fd->get());
    }
    auto rec = read_icepak_tar(*src, max_bytes);
    if (rec) rec->gzip_compressed = gzip;
    return rec;
}

}  // namespace korvane::parsers
