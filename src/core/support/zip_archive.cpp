#include "core/support/zip_archive.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unarr.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "core/support/text.hpp"

// The fuzz build skips checksums in the targets' own readers; nothing else may.
#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION) && !defined(KORVANE_FUZZ_READERS)
#error "only the fuzz targets' own readers may skip checksums"
#endif

namespace korvane::zip {

namespace {

using std::string;
using std::string_view;

constexpr std::uint32_t kSigLocal = 0x04034b50;
constexpr std::uint32_t kSigCentral = 0x02014b50;
constexpr std::uint32_t kSigEnd = 0x06054b50;
constexpr std::uint32_t kSigEnd64 = 0x06064b50;
constexpr std::uint32_t kSigLocator64 = 0x07064b50;

constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 65535;

constexpr std::size_t kChunk = 64 * 1024;         // compressed input and decoded output blocks
constexpr std::size_t kHeaderWindow = 16 * 1024;  // read-ahead for local headers

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagLzmaEos = 0x0002;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodAes = 99;

// Decoders may hold this much working memory (an LZMA or XZ dictionary); a member that asks
// for more is refused rather than allowed to exhaust memory.
constexpr std::uint64_t kDecoderMemLimit = 1ull << 30;

std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) { return std::uint64_t(le32(p)) | (std::uint64_t(le32(p + 4)) << 32); }
const unsigned char* uc(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

std::uint32_t crc32_of(string_view bytes) {
    return std::uint32_t(crc32_z(0, uc(bytes.data()), bytes.size()));
}

string quoted(const string& name) { return "\"" + name + "\""; }

// pread until `n` bytes or the end of the file; returns the count.
std::expected<std::size_t, string> pread_full(int fd, std::uint64_t off, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, buf + got, n - got, off_t(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (r == 0) break;
        got += std::size_t(r);
    }
    return got;
}

constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void append_utf8(string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

// Walks an extra-field area; a field whose size overruns the area ends the walk.
template <class F>
void for_each_extra(string_view extra, F&& f) {
    std::size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        std::uint16_t id = le16(uc(extra.data() + pos));
        std::uint16_t len = le16(uc(extra.data() + pos + 2));
        if (pos + 4 + len > extra.size()) return;
        if (!f(id, extra.substr(pos + 4, len))) return;
        pos += 4 + std::size_t(len);
    }
}

// Reads the central directory through a buffer that holds at least one whole record.
class DirectoryStream {
public:
    DirectoryStream(int fd, std::uint64_t begin, std::uint64_t end) : fd_(fd), pos_(begin), end_(end) {}

    std::uint64_t remaining() const { return end_ - pos_; }

    // Makes [pos, pos + n) available; none when it does not lie inside the directory.
    std::expected<const char*, string> peek(std::size_t n) {
        if (n > remaining()) return std::unexpected(string("the central directory is truncated"));
        if (pos_ < buf_off_ || pos_ + n > buf_off_ + buf_.size()) {
            std::size_t want = std::size_t(std::min<std::uint64_t>(std::max(n, kChunk), remaining()));
            buf_.resize(want);
            auto got = pread_full(fd_, pos_, buf_.data(), want);
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got < n) return std::unexpected(string("the central directory is truncated"));
            buf_.resize(*got);
            buf_off_ = pos_;
        }
        return buf_.data() + (pos_ - buf_off_);
    }
    void skip(std::size_t n) { pos_ += n; }

private:
    int fd_;
    std::uint64_t pos_, end_;
    std::uint64_t buf_off_ = 0;
    std::vector<char> buf_;
};

// Set of member indices keyed by member name, so that a repeated name finds its first record.
class NameIndex {
public:
    explicit NameIndex(const std::vector<Member>& members) : members_(members) {}

    // The index of the member with this name, or inserts `candidate` and returns it.
    std::size_t find_or_insert(std::size_t candidate) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const string& name = members_[candidate].name;
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = std::hash<string_view>{}(name) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == kEmpty) {
                slots_[i] = candidate;
                ++count_;
                return candidate;
            }
            if (members_[slots_[i]].name == name) return slots_[i];
        }
    }

private:
    static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
    void grow() {
        std::vector<std::size_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, kEmpty);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t idx : old) {
            if (idx == kEmpty) continue;
            std::size_t i = std::hash<string_view>{}(members_[idx].name) & mask;
            while (slots_[i] != kEmpty) i = (i + 1) & mask;
            slots_[i] = idx;
        }
    }
    const std::vector<Member>& members_;
    std::vector<std::size_t> slots_;
    std::size_t count_ = 0;
};

// Where a ZIP64 end record that ends right at the locator (at `loc_pos`) starts, found after
// `after` by its signature and its own size field: the record is 56 bytes long, and longer by
// its extensible data sector. Sectors of up to 64 KiB are looked for.
std::expected<std::optional<std::uint64_t>, string> end64_before(int fd, std::uint64_t after, std::uint64_t loc_pos) {
    constexpr std::size_t kSearch = kEnd64Size + 64 * 1024;
    const std::size_t len = std::size_t(std::min<std::uint64_t>(kSearch, loc_pos - after - 1));
    if (len < kEnd64Size) return std::nullopt;
    std::vector<char> buf(len);
    const std::uint64_t base = loc_pos - len;
    auto got = pread_full(fd, base, buf.data(), len);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got != len) return std::nullopt;
    for (std::size_t p = len - kEnd64Size + 1; p-- > 0;) {
        const unsigned char* q = uc(buf.data() + p);
        if (le32(q) == kSigEnd64 && le64(q + 4) == len - p - 12) return base + p;
    }
    return std::nullopt;
}

bool method_supported(std::uint16_t m) {
    switch (m) {
        case kStored: case kDeflate: case kDeflate64: case kBzip2: case kLzma: case kZstd: case kXz: case kPpmd:
            return true;
        default:
            return false;
    }
}

}  // namespace

string cp437_to_utf8(string_view raw) {
    string out;
    out.reserve(raw.size());
    for (char ch : raw) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) out.push_back(ch);
        else append_utf8(out, kCp437High[b - 0x80]);
    }
    return out;
}

string decode_member_name(string_view raw, std::uint16_t flags, string_view extra) {
    // A valid Unicode path field (version 1, CRC-32 of the raw name, UTF-8 text) wins: writers
    // add it precisely because the raw name is in some other code page.
    std::optional<string_view> unicode;
    for_each_extra(extra, [&](std::uint16_t id, string_view data) {
        if (id != 0x7075 || data.size() < 5 || static_cast<unsigned char>(data[0]) != 1) return true;
        if (le32(uc(data.data() + 1)) != crc32_of(raw)) return true;
        string_view text = data.substr(5);
        if (!text::is_valid_utf8(text)) return true;
        unicode = text;
        return false;
    });
    if (unicode) return string(*unicode);
    if (flags & kFlagUtf8) return text::lossy_utf8(raw);
    return cp437_to_utf8(raw);
}

// ---------------------------------------------------------------------------------------------

struct Archive::Impl {
    Fd fd;
    std::uint64_t file_size = 0;
    std::vector<Member> members;

    // Local headers are small and, in archives of many small members, close together: one
    // read serves many of them.
    std::vector<char> window;
    std::uint64_t window_off = 0;

    std::expected<void, string> read_directory();
    std::expected<const char*, string> local_bytes(std::uint64_t off, std::size_t n);
    std::expected<std::uint64_t, string> open_local(std::size_t index);  // data offset
};

std::expected<void, string> Archive::Impl::read_directory() {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    // A pipe or device has no end to search from, and reading one could block forever.
    if (!S_ISREG(st.st_mode)) return std::unexpected(string("not a regular file"));
    file_size = std::uint64_t(st.st_size);
    if (file_size < kEndSize) return std::unexpected(string("not a ZIP archive: end of central directory not found"));

    // The end record sits in the last 22 + 65535 bytes (its comment is at most 65535 bytes).
    std::size_t tail_len = std::size_t(std::min<std::uint64_t>(file_size, kEndSize + kMaxComment));
    std::uint64_t tail_off = file_size - tail_len;
    std::vector<char> tail(tail_len);
    auto got = pread_full(fd.get(), tail_off, tail.data(), tail_len);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got != tail_len) return std::unexpected(string("the archive changed while it was read"));

    // The signature may also occur inside the comment: the record whose comment ends exactly
    // at the end of the file is preferred, then the last one whose comment fits in the file.
    std::optional<std::size_t> end_at, loose_end_at;
    for (std::size_t p = tail_len - kEndSize + 1; p-- > 0;) {
        const unsigned char* q = uc(tail.data() + p);
        if (le32(q) != kSigEnd) continue;
        std::size_t comment_end = p + kEndSize + le16(q + 20);
        if (comment_end == tail_len) {
            end_at = p;
            break;
        }
        if (comment_end < tail_len && !loose_end_at) loose_end_at = p;
    }
    if (!end_at) end_at = loose_end_at;
    if (!end_at) return std::unexpected(string("not a ZIP archive: end of central directory not found"));
    const unsigned char* e = uc(tail.data() + *end_at);
    std::uint64_t end_pos = tail_off + *end_at;
    std::uint16_t disk = le16(e + 4), cd_disk = le16(e + 6);
    std::uint64_t total = le16(e + 10);
    std::uint64_t cd_size = le32(e + 12);
    std::uint64_t cd_offset = le32(e + 16);
    std::uint64_t cd_limit = end_pos;
    bool zip64 = false;

    // Whether a ZIP64 end record starts at `off`; `rec` receives it.
    auto end64_at = [&](std::uint64_t off, unsigned char* rec) -> std::expected<bool, string> {
        auto m = pread_full(fd.get(), off, reinterpret_cast<char*>(rec), kEnd64Size);
        if (!m) return std::unexpected(std::move(m.error()));
        return *m == kEnd64Size && le32(rec) == kSigEnd64;
    };
    // Set when the ZIP64 end record is not at its recorded place but right before the locator:
    // the recorded place is short by this many bytes.
    std::optional<std::uint64_t> end64_shift;

    // A ZIP64 locator right before the end record points at the ZIP64 end record, whose
    // 64-bit counts replace the saturated 16- and 32-bit ones.
    if (end_pos >= kLocatorSize) {
        unsigned char loc[kLocatorSize];
        std::uint64_t loc_pos = end_pos - kLocatorSize;
        auto n = pread_full(fd.get(), loc_pos, reinterpret_cast<char*>(loc), kLocatorSize);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == kLocatorSize && le32(loc) == kSigLocator64) {
            std::uint64_t rec_off = le64(loc + 8);
            unsigned char rec[kEnd64Size];
            if (rec_off > loc_pos || loc_pos - rec_off < kEnd64Size)
                return std::unexpected(string("damaged ZIP64 end of central directory locator"));
            auto found = end64_at(rec_off, rec);
            if (!found) return std::unexpected(std::move(found.error()));
            if (!*found && loc_pos - rec_off > kEnd64Size) {
                // Bytes in front of the archive leave the recorded place short by their
                // length; the record then ends right at the locator.
                auto shifted = end64_before(fd.get(), rec_off, loc_pos);
                if (!shifted) return std::unexpected(std::move(shifted.error()));
                if (*shifted) {
                    found = end64_at(**shifted, rec);
                    if (!found) return std::unexpected(std::move(found.error()));
                    end64_shift = **shifted - rec_off;
                    rec_off = **shifted;
                }
            }
            if (!*found) return std::unexpected(string("damaged ZIP64 end of central directory record"));
            zip64 = true;
            total = le64(rec + 32);
            cd_size = le64(rec + 40);
            cd_offset = le64(rec + 48);
            cd_limit = rec_off;
        }
    }
    if (!zip64 && ((disk != 0 && disk != 0xFFFF) || (cd_disk != 0 && cd_disk != 0xFFFF)))
        return std::unexpected(string("archives split over several disks are not supported"));
    if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset)
        return std::unexpected(string("the central directory lies outside the archive"));

    // Bytes in front of the archive whose offsets were not adjusted for them (a self-extracting
    // stub, some writers) move everything the records locate by their length: the directory
    // still ends right before the end records, but earlier than its recorded place and size
    // say. That difference is taken as the length of the prefix only when a directory record
    // really starts at the shifted place, and when a ZIP64 end record was found shifted, only
    // when both shifts agree; otherwise the directory is read where it is recorded.
    auto directory_at = [&](std::uint64_t off) -> std::expected<bool, string> {
        if (cd_size == 0) return true;
        unsigned char sig[4];
        auto m = pread_full(fd.get(), off, reinterpret_cast<char*>(sig), sizeof sig);
        if (!m) return std::unexpected(std::move(m.error()));
        return *m == sizeof sig && le32(sig) == kSigCentral;
    };
    std::uint64_t prefix = 0;  // bytes in front of the archive that its offsets do not count
    bool displaced = end64_shift.has_value();
    if (!displaced) {
        auto here = directory_at(cd_offset);
        if (!here) return std::unexpected(std::move(here.error()));
        displaced = !*here;
    }
    if (displaced) {
        std::uint64_t shift = cd_limit - (cd_offset + cd_size);
        bool fits = shift > 0 && (!end64_shift || *end64_shift == shift);
        if (fits) {
            auto there = directory_at(cd_offset + shift);
            if (!there) return std::unexpected(std::move(there.error()));
            fits = *there;
        }
        if (fits) prefix = shift;
        else if (end64_shift) return std::unexpected(string("damaged ZIP64 end of central directory record"));
    }
    cd_offset += prefix;

    DirectoryStream dir(fd.get(), cd_offset, cd_offset + cd_size);
    NameIndex index(members);
    std::uint64_t records = 0;
    while (dir.remaining() >= 4) {
        auto head = dir.peek(4);
        if (!head) return std::unexpected(std::move(head.error()));
        if (le32(uc(*head)) != kSigCentral) break;  // e.g. a digital signature record follows
        auto fixed = dir.peek(kCentralSize);
        if (!fixed) return std::unexpected(std::move(fixed.error()));
        const unsigned char* h = uc(*fixed);
        std::uint16_t flags = le16(h + 8), method = le16(h + 10);
        std::uint32_t crc = le32(h + 16);
        std::uint64_t csize = le32(h + 20), usize = le32(h + 24);
        std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        std::uint64_t local = le32(h + 42);
        std::size_t rec_len = kCentralSize + name_len + extra_len + comment_len;
        auto whole = dir.peek(rec_len);
        if (!whole) return std::unexpected(std::move(whole.error()));
        string_view raw_name(*whole + kCentralSize, name_len);
        string_view extra(*whole + kCentralSize + name_len, extra_len);

        // ZIP64 values appear, in this order, only for the fields saturated in the record.
        bool need_u = usize == 0xFFFFFFFF, need_c = csize == 0xFFFFFFFF, need_l = local == 0xFFFFFFFF;
        if (need_u || need_c || need_l) {
            bool ok = false;
            for_each_extra(extra, [&](std::uint16_t id, string_view data) {
                if (id != 0x0001) return true;
                std::size_t need = 8 * (std::size_t(need_u) + need_c + need_l);
                if (data.size() < need) return false;
                const unsigned char* q = uc(data.data());
                if (need_u) usize = le64(q), q += 8;
                if (need_c) csize = le64(q), q += 8;
                if (need_l) local = le64(q);
                ok = true;
                return false;
            });
            if (!ok) return std::unexpected("damaged ZIP64 extra field in the directory record of " +
                                            quoted(decode_member_name(raw_name, flags, extra)));
        }

        Member m;
        m.name = decode_member_name(raw_name, flags, extra);
        m.compressed_size = csize;
        m.uncompressed_size = usize;
        m.is_directory = !m.name.empty() && m.name.back() == '/';
        m.method = method;
        m.flags = flags;
        m.crc32 = crc;
        // An offset already past the end stays past it (and cannot overflow).
        m.local_header_offset = local < file_size ? local + prefix : local;
        members.push_back(std::move(m));
        std::size_t at = index.find_or_insert(members.size() - 1);
        if (at != members.size() - 1) {
            // The later record of a name is the member, at the place of the first record.
            Member& first = members[at];
            Member& later = members.back();
            first = std::move(later);
            members.pop_back();
        }
        dir.skip(rec_len);
        ++records;
    }
    // Writers without ZIP64 let the 16-bit count wrap; anything else is a damaged directory.
    if (records != total && (zip64 || (records & 0xFFFF) != total))
        return std::unexpected("the central directory holds " + std::to_string(records) +
                               " records where its end record announces " + std::to_string(total));
    return {};
}

std::expected<const char*, string> Archive::Impl::local_bytes(std::uint64_t off, std::size_t n) {
    if (off > file_size || n > file_size - off) return std::unexpected(string("past the end of the archive"));
    if (off < window_off || off + n > window_off + window.size()) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(std::max(n, kHeaderWindow), file_size - off));
        window.resize(want);
        auto got = pread_full(fd.get(), off, window.data(), want);
        if (!got) return std::unexpected(std::move(got.error()));
        window.resize(*got);
        window_off = off;
        if (*got < n) return std::unexpected(string("past the end of the archive"));
    }
    return window.data() + (off - window_off);
}

std::expected<std::uint64_t, string> Archive::Impl::open_local(std::size_t index) {
    const Member& m = members.at(index);
    auto head = local_bytes(m.local_header_offset, kLocalSize);
    if (!head || le32(uc(*head)) != kSigLocal)
        return std::unexpected("damaged local header of member " + quoted(m.name));
    const unsigned char* h = uc(*head);
    std::uint16_t local_flags = le16(h + 6);
    std::uint64_t data_off = m.local_header_offset + kLocalSize + le16(h + 26) + le16(h + 28);
    if ((m.flags | local_flags) & (kFlagEncrypted | kFlagStrongEncryption) || m.method == kMethodAes)
        return std::unexpected("member " + quoted(m.name) + " is encrypted");
    if (!method_supported(m.method))
        return std::unexpected("member " + quoted(m.name) + " uses unsupported compression method " +
                               std::to_string(m.method));
    if (data_off > file_size) return std::unexpected("damaged local header of member " + quoted(m.name));
    return data_off;
}

// ---------------------------------------------------------------------------------------------

namespace {

using Callback = bool (*)(void*, const char*, std::size_t);

ReadError data_error(string message) { return {ReadError::Stage::Data, std::move(message)}; }

// The member's compressed bytes, in blocks.
class Input {
public:
    Input(int fd, std::uint64_t off, std::uint64_t len) : fd_(fd), pos_(off), left_(len), buf_(kChunk) {}
    // The next block; an empty view at the end of the member's data.
    std::expected<string_view, string> next() {
        std::size_t want = std::size_t(std::min<std::uint64_t>(left_, buf_.size()));
        if (want == 0) return string_view();
        auto got = pread_full(fd_, pos_, buf_.data(), want);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got != want) return std::unexpected(string("the archive ends inside member data"));
        pos_ += want;
        left_ -= want;
        return string_view(buf_.data(), want);
    }
    bool exhausted() const { return left_ == 0; }

private:
    int fd_;
    std::uint64_t pos_, left_;
    std::vector<char> buf_;
};

// Hands decoded blocks to the caller, never past the recorded size, and keeps the CRC-32.
struct Output {
    const Member& m;
    Callback cb;
    void* ctx;
    std::uint64_t produced = 0;
    uLong crc = 0;
    bool stopped = false;

    std::expected<void, ReadError> emit(const char* p, std::size_t n) {
        if (n == 0 || stopped) return {};
        if (n > m.uncompressed_size - produced) return std::unexpected(too_long());
        crc = crc32_z(crc, uc(p), n);
        produced += n;
        if (!cb(ctx, p, n)) stopped = true;
        return {};
    }

    std::expected<void, ReadError> finish() {
        if (stopped) return {};
        if (produced != m.uncompressed_size)
            return std::unexpected(data_error("member " + quoted(m.name) + " holds " + std::to_string(produced) +
                                              " bytes where its recorded size is " +
                                              std::to_string(m.uncompressed_size)));
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION  // so that mutated member data reaches the parsers
        if (std::uint32_t(crc) != m.crc32)
            return std::unexpected(data_error("CRC-32 mismatch in member " + quoted(m.name)));
#endif
        return {};
    }

    ReadError too_long() const {
        return data_error("member " + quoted(m.name) + " decodes to more than its recorded size of " +
                          std::to_string(m.uncompressed_size) + " bytes");
    }

    ReadError fail(const string& what) const { return data_error(what + " in member " + quoted(m.name)); }
};

std::expected<void, ReadError> decode_stored(Input& in, Output& out) {
    while (!out.stopped) {
        auto block = in.next();
        if (!block) return std::unexpected(out.fail(block.error()));
        if (block->empty()) break;
        if (auto r = out.emit(block->data(), block->size()); !r) return r;
    }
    return {};
}

std::expected<void, ReadError> decode_deflate(Input& in, Output& out) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected(out.fail("zlib could not start"));
    struct Guard { z_stream* z; ~Guard() { inflateEnd(z); } } guard{&z};
    std::vector<char> buf(kChunk);
    bool done = false;
    while (!done && !out.stopped) {
        auto block = in.next();
        if (!block) return std::unexpected(out.fail(block.error()));
        if (block->empty()) return std::unexpected(out.fail("truncated deflate data"));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block->data()));
        z.avail_in = uInt(block->size());
        // A full output block may hide more output; otherwise the input block is used up.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf.data());
            z.avail_out = uInt(buf.size());
            int rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return std::unexpected(out.fail(string("invalid deflate data (") + (z.msg ? z.msg : "zlib error") + ")"));
            if (auto r = out.emit(buf.data(), buf.size() - z.avail_out); !r) return r;
            if (rc == Z_STREAM_END) done = true;
        } while (!done && z.avail_out == 0 && !out.stopped);
    }
    return {};
}

std::expected<void, ReadError> decode_bzip2(Input& in, Output& out) {
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return std::unexpected(out.fail("bzip2 could not start"));
    struct Guard { bz_stream* bz; ~Guard() { BZ2_bzDecompressEnd(bz); } } guard{&bz};
    std::vector<char> buf(kChunk);
    bool done = false;
    while (!done && !out.stopped) {
        auto block = in.next();
        if (!block) return std::unexpected(out.fail(block.error()));
        if (block->empty()) return std::unexpected(out.fail("truncated bzip2 data"));
        bz.next_in = const_cast<char*>(block->data());
        bz.avail_in = unsigned(block->size());
        do {
            bz.next_out = buf.data();
            bz.avail_out = unsigned(buf.size());
            int rc = BZ2_bzDecompress(&bz);
            if (rc != BZ_OK && rc != BZ_STREAM_END) return std::unexpected(out.fail("invalid bzip2 data"));
            if (auto r = out.emit(buf.data(), buf.size() - bz.avail_out); !r) return r;
            if (rc == BZ_STREAM_END) done = true;
        } while (!done && bz.avail_out == 0 && !out.stopped);
    }
    return {};
}

// Drives an initialised liblzma stream over the input.
std::expected<void, ReadError> run_lzma(lzma_stream& s, Input& in, Output& out, string_view first,
                                        const char* what) {
    std::vector<char> buf(kChunk);
    string_view pending = first;
    bool done = false;
    while (!done && !out.stopped) {
        if (pending.empty()) {
            auto block = in.next();
            if (!block) return std::unexpected(out.fail(block.error()));
            pending = *block;
        }
        lzma_action action = pending.empty() ? LZMA_FINISH : LZMA_RUN;
        s.next_in = uc(pending.data());
        s.avail_in = pending.size();
        do {
            s.next_out = reinterpret_cast<std::uint8_t*>(buf.data());
            s.avail_out = buf.size();
            lzma_ret rc = lzma_code(&s, action);
            std::size_t n = buf.size() - s.avail_out;
            if (auto r = out.emit(buf.data(), n); !r) return r;
            if (rc == LZMA_STREAM_END) {
                done = true;
                break;
            }
            if (rc == LZMA_MEMLIMIT_ERROR)
                return std::unexpected(out.fail(string(what) + " data needs more decoder memory than allowed"));
            if (rc == LZMA_BUF_ERROR && action == LZMA_FINISH)
                return std::unexpected(out.fail(string("truncated ") + what + " data"));
            if (rc != LZMA_OK && rc != LZMA_BUF_ERROR)
                return std::unexpected(out.fail(string("invalid ") + what + " data"));
        } while (s.avail_out == 0 && !out.stopped);
        pending = string_view();
    }
    return {};
}

std::expected<void, ReadError> decode_lzma(Input& in, Output& out) {
    // The ZIP form: 2 bytes of encoder version, 2 bytes of properties size (5), the properties;
    // given to the .lzma decoder with the size unknown when an end marker closes the data.
    string head;
    while (head.size() < 9) {
        auto block = in.next();
        if (!block) return std::unexpected(out.fail(block.error()));
        if (block->empty()) return std::unexpected(out.fail("truncated LZMA header"));
        head.append(*block);
    }
    if (le16(uc(head.data() + 2)) != 5) return std::unexpected(out.fail("unsupported LZMA properties"));
    unsigned char alone[13];
    std::memcpy(alone, head.data() + 4, 5);
    // The properties name the encoder's dictionary, which may be far larger than the member
    // (7-Zip writes 1.5 GiB when told to). Decoding never reaches back past the start of the
    // data, and the output stops at the recorded size, so a dictionary of that size serves
    // (liblzma takes at least 4 KiB); only a member that needs more than the limit is refused.
    std::uint64_t needed = std::max<std::uint64_t>(out.m.uncompressed_size, 4096);
    std::uint64_t dict = std::min<std::uint64_t>(le32(alone + 1), needed);
    for (int i = 0; i < 4; ++i) alone[1 + i] = static_cast<unsigned char>(dict >> (8 * i));
    std::uint64_t size = (out.m.flags & kFlagLzmaEos) ? std::numeric_limits<std::uint64_t>::max() : out.m.uncompressed_size;
    for (int i = 0; i < 8; ++i) alone[5 + i] = static_cast<unsigned char>(size >> (8 * i));
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&s, kDecoderMemLimit) != LZMA_OK) return std::unexpected(out.fail("liblzma could not start"));
    struct Guard { lzma_stream* s; ~Guard() { lzma_end(s); } } guard{&s};
    // Feed the synthesised header, then the rest.
    std::vector<char> buf(kChunk);
    s.next_in = alone;
    s.avail_in = sizeof alone;
    s.next_out = reinterpret_cast<std::uint8_t*>(buf.data());
    s.avail_out = buf.size();
    lzma_ret rc = lzma_code(&s, LZMA_RUN);
    if (rc == LZMA_MEMLIMIT_ERROR)
        return std::unexpected(out.fail("LZMA data needs more decoder memory than allowed"));
    if (rc != LZMA_OK) return std::unexpected(out.fail("invalid LZMA properties"));
    if (s.avail_out != buf.size()) return std::unexpected(out.fail("invalid LZMA properties"));
    std::string rest = head.substr(9);
    return run_lzma(s, in, out, rest, "LZMA");
}

std::expected<void, ReadError> decode_xz(Input& in, Output& out) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, kDecoderMemLimit, 0) != LZMA_OK) return std::unexpected(out.fail("liblzma could not start"));
    struct Guard { lzma_stream* s; ~Guard() { lzma_end(s); } } guard{&s};
    return run_lzma(s, in, out, string_view(), "XZ");
}

std::expected<void, ReadError> decode_zstd(Input& in, Output& out) {
    ZSTD_DStream* z = ZSTD_createDStream();
    if (!z) return std::unexpected(out.fail("zstd could not start"));
    struct Guard { ZSTD_DStream* z; ~Guard() { ZSTD_freeDStream(z); } } guard{z};
    std::vector<char> buf(kChunk);
    std::size_t last = 1;  // 0 once a frame is complete
    bool any = false;
    while (!out.stopped) {
        auto block = in.next();
        if (!block) return std::unexpected(out.fail(block.error()));
        if (block->empty()) break;
        any = true;
        ZSTD_inBuffer src{block->data(), block->size(), 0};
        while (!out.stopped) {
            ZSTD_outBuffer dst{buf.data(), buf.size(), 0};
            last = ZSTD_decompressStream(z, &dst, &src);
            if (ZSTD_isError(last))
                return std::unexpected(out.fail(string("invalid zstd data (") + ZSTD_getErrorName(last) + ")"));
            if (auto r = out.emit(buf.data(), dst.pos); !r) return r;
            if (src.pos == src.size && dst.pos < dst.size) break;
        }
    }
    if (!out.stopped && (!any || last != 0)) return std::unexpected(out.fail("truncated zstd data"));
    return {};
}

void put16(string& s, std::uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
}
void put32(string& s, std::uint32_t v) {
    put16(s, std::uint16_t(v));
    put16(s, std::uint16_t(v >> 16));
}
void put64(string& s, std::uint64_t v) {
    put32(s, std::uint32_t(v));
    put32(s, std::uint32_t(v >> 32));
}

// libunarr, the Deflate64 and PPMd decoder, reads only whole archives (from memory or from a
// path it opens itself) and judges their end records by stricter rules than this reader: ZIP64
// records of writers that count disks or entries differently, a comment holding the end
// record's signature and wrapped 16-bit member counts all make it refuse archives read here
// correctly. So it is given an archive of one member written here around the compressed bytes
// read from the file, and never sees the file itself (a mapping of the file would also turn a
// file shortened by another process into SIGBUS). Those bytes are held in memory, at most this
// many of them.
constexpr std::uint64_t kUnarrInputLimit = 512ull << 20;

// The archive of one member given to libunarr: the member's compressed bytes, perhaps behind a
// lead, and an uncompressed size that is set afresh for each run of the library without
// copying the data again.
class UnarrArchive {
public:
    // `max_size` is the largest size that will be set: sizes of 4 GiB and more go into ZIP64
    // fields. The compressed size and the offsets are below the input limit and always fit.
    UnarrArchive(std::uint16_t method, std::uint32_t crc, std::uint64_t csize, std::uint64_t max_size)
        : method_(method), crc_(crc), csize_(std::uint32_t(csize)), zip64_(max_size >= 0xFFFFFFFF) {
        bytes_.reserve(std::size_t(csize) + kLocalSize + kCentralSize + kEndSize + 64);
        put32(bytes_, kSigLocal);
        usize_at_[0] = put_common(zip64_ ? 0xFFFFFFFF : csize_, zip64_ ? 20 : 0);
        bytes_ += 'm';
        if (zip64_) {
            put16(bytes_, 0x0001);
            put16(bytes_, 16);
            usize_at_[0] = bytes_.size();
            put64(bytes_, 0);
            put64(bytes_, csize);
        }
    }

    void append(string_view data) { bytes_.append(data); }

    // Writes the directory after the data.
    void finish() {
        const std::uint32_t central_at = std::uint32_t(bytes_.size());
        put32(bytes_, kSigCentral);
        put16(bytes_, 63);  // version made by
        usize_at_[1] = put_common(csize_, zip64_ ? 12 : 0);
        put16(bytes_, 0);  // comment length
        put16(bytes_, 0);  // disk
        put16(bytes_, 0);  // internal attributes
        put32(bytes_, 0);  // external attributes
        put32(bytes_, 0);  // local header offset
        bytes_ += 'm';
        if (zip64_) {
            put16(bytes_, 0x0001);
            put16(bytes_, 8);
            usize_at_[1] = bytes_.size();
            put64(bytes_, 0);
        }
        const std::uint32_t central_size = std::uint32_t(bytes_.size()) - central_at;

        put32(bytes_, kSigEnd);
        put16(bytes_, 0);  // disk
        put16(bytes_, 0);  // disk of the directory
        put16(bytes_, 1);  // records on this disk
        put16(bytes_, 1);  // records
        put32(bytes_, central_size);
        put32(bytes_, central_at);
        put16(bytes_, 0);  // comment length
    }

    // The uncompressed size in the local header and the directory record.
    void set_size(std::uint64_t usize) {
        for (std::size_t at : usize_at_)
            for (std::size_t i = 0; i < (zip64_ ? 8u : 4u); ++i) bytes_[at + i] = char(usize >> (8 * i));
    }

    const string& bytes() const { return bytes_; }

private:
    // The fields that a local header and a directory record share, versions to name; returns
    // where the 32-bit uncompressed size stands.
    std::size_t put_common(std::uint32_t csize, std::uint16_t extra_len) {
        put16(bytes_, 63);    // version needed to extract
        put16(bytes_, 0);     // flags: no data descriptor follows, nothing is encrypted
        put16(bytes_, method_);
        put16(bytes_, 0);     // time
        put16(bytes_, 0x21);  // date: 1980-01-01, the earliest DOS date
        put32(bytes_, crc_);
        put32(bytes_, csize);
        const std::size_t usize_at = bytes_.size();
        put32(bytes_, zip64_ ? 0xFFFFFFFF : 0);
        put16(bytes_, 1);     // name length
        put16(bytes_, extra_len);
        return usize_at;
    }

    std::uint16_t method_;
    std::uint32_t crc_, csize_;
    bool zip64_;
    std::size_t usize_at_[2] = {0, 0};
    string bytes_;
};

// libunarr reports what goes wrong, and the failure that the second Deflate64 run below
// expects of every good stream, with fprintf on the C library's `stderr`, and has no hook to
// take those reports. This module writes nothing there: a fault reaches the caller as the
// message of the raised error. So around each call into the library `stderr` names a stream
// that drops all written to it. File descriptor 2 itself is never touched, so output that goes
// to it directly, such as Python's sys.stderr from other threads, is kept. The interpreter's
// lock is held throughout a call into this module, so no two calls swap the pointer at once;
// the cost is that what another native thread writes through `stderr` meanwhile is dropped.
// Sanitizer reports are written to the descriptor, not through `stderr`, and still appear.
class QuietStderr {
public:
    QuietStderr() : saved_(stderr) {
        if (FILE* s = sink()) stderr = s;
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;
    ~QuietStderr() { stderr = saved_; }

private:
    // Opened once and kept for the life of the process; it holds no buffer and no file. Should
    // it fail to open, the library's reports go where they always did.
    static FILE* sink() {
        static FILE* const s = [] {
            cookie_io_functions_t io{};
            io.write = [](void*, const char*, std::size_t n) -> ssize_t { return ssize_t(n); };
            FILE* f = fopencookie(nullptr, "w", io);
            if (f) setvbuf(f, nullptr, _IONBF, 0);
            return f;
        }();
        return s;
    }

    FILE* saved_;
};

// One run of libunarr over the archive as it stands, its entry parsed.
class UnarrRun {
public:
    UnarrRun(const string& bytes, std::uint64_t size) {
        QuietStderr quiet;
        stream_ = ar_open_memory(bytes.data(), bytes.size());
        if (stream_) archive_ = ar_open_zip_archive(stream_, false);
        // The library decodes exactly the size the directory record gives.
        parsed_ = archive_ && ar_parse_entry(archive_) && ar_entry_get_size(archive_) == size;
    }
    UnarrRun(const UnarrRun&) = delete;
    UnarrRun& operator=(const UnarrRun&) = delete;
    ~UnarrRun() {
        QuietStderr quiet;
        if (archive_) ar_close_archive(archive_);
        if (stream_) ar_close(stream_);
    }

    std::expected<void, string> ready(const char* what) const {
        if (!archive_) return std::unexpected(string("the Deflate64/PPMd decoder could not read the archive"));
        if (!parsed_) return std::unexpected(string("the ") + what + " decoder could not read the directory record");
        return {};
    }
    bool read(char* buf, std::size_t n) {
        QuietStderr quiet;
        return ar_entry_uncompress(archive_, buf, n);
    }

private:
    ar_stream* stream_ = nullptr;
    ar_archive* archive_ = nullptr;
    bool parsed_ = false;
};

// A stored block, not the last one, that holds one byte.
constexpr char kLeadBlock[] = {0x00, 0x01, 0x00, char(0xFE), char(0xFF), 'X'};

// The library decodes a PPMd symbol only for a byte it is asked for, and looks for the end mark
// only after the last of them, so it never looks at the data of a member recorded as empty. The
// stream of such a member is its two-byte header (model order, memory, restore method) and the
// end mark alone. The model starts alike whatever the header chooses, and in that state the end
// mark is an escape whose range the decoder must leave with a code of zero, as it checks at the
// end of every stream: only these five bytes do that. With anything else there, a decoder reads
// a byte, past the recorded size, or fails.
constexpr char kPpmdEndMarkAlone[] = {char(0xFF), 0x00, char(0xFF), 0x00, 0x00};

std::expected<void, ReadError> check_empty_ppmd(Input& in, Output& out) {
    char head[2 + sizeof kPpmdEndMarkAlone];
    std::size_t have = 0;
    while (have < sizeof head) {
        auto block = in.next();
        if (!block) return std::unexpected(out.fail(block.error()));
        if (block->empty()) break;
        const std::size_t n = std::min(block->size(), sizeof head - have);
        std::memcpy(head + have, block->data(), n);
        have += n;
    }
    // ZIP's PPMd variant has no order below 2 and no restore method above 2. Bytes after the end
    // mark are never read, as for a member that holds bytes.
    const unsigned order = (static_cast<unsigned char>(head[0]) & 0x0F) + 1;
    const unsigned restore = static_cast<unsigned char>(head[1]) >> 4;
    if (have < sizeof head || order < 2 || restore > 2 ||
        std::memcmp(head + 2, kPpmdEndMarkAlone, sizeof kPpmdEndMarkAlone) != 0)
        return std::unexpected(out.fail("invalid PPMd data"));
    return {};
}

std::expected<void, ReadError> decode_unarr(Input& in, Output& out) {
    const Member& m = out.m;
    const bool deflate64 = m.method == kDeflate64;
    if (!deflate64 && m.uncompressed_size == 0) return check_empty_ppmd(in, out);
    const char* what = deflate64 ? "Deflate64" : "PPMd";
    if (m.compressed_size > kUnarrInputLimit)
        return std::unexpected(out.fail(string("the ") + what + " decoder is given at most " +
                                        std::to_string(kUnarrInputLimit) + " bytes of compressed data"));
    // The library decodes only what it is asked for, and asked for nothing it would not look
    // at the data at all. So the stream of an empty Deflate64 member follows a block of one
    // byte, which is decoded and dropped; the library then also checks the CRC-32 of that byte.
    const string_view lead = deflate64 && m.uncompressed_size == 0 ? string_view(kLeadBlock, sizeof kLeadBlock)
                                                                     : string_view();
    const std::uint64_t dropped = lead.empty() ? 0 : 1;
    const std::uint64_t size = dropped + m.uncompressed_size;
    const std::uint32_t crc = lead.empty() ? m.crc32 : crc32_of(lead.substr(lead.size() - 1));
    UnarrArchive ar(m.method, crc, lead.size() + m.compressed_size, size + 2);
    ar.append(lead);
    for (;;) {
        auto block = in.next();
        if (!block) return std::unexpected(out.fail(block.error()));
        if (block->empty()) break;
        ar.append(*block);
    }
    ar.finish();

    std::vector<char> buf(kChunk);
    const string invalid = string("invalid ") + what + " data";
    {
        ar.set_size(size);
        UnarrRun run(ar.bytes(), size);
        if (auto r = run.ready(what); !r) return std::unexpected(out.fail(r.error()));
        for (std::uint64_t done = 0; done < size && !out.stopped;) {
            std::size_t n = std::size_t(std::min<std::uint64_t>(buf.size(), size - done));
            if (!run.read(buf.data(), n)) return std::unexpected(out.fail(invalid));
            std::size_t from = done == 0 ? std::size_t(dropped) : 0;
            if (auto r = out.emit(buf.data() + from, n - from); !r) return r;
            done += n;
        }
    }
    // At the recorded size the library checks that PPMd data ends there, but not that a
    // Deflate64 stream does: one that goes on past it, or that lacks the end of its final
    // block, yields the recorded size all the same. What it does refuse is a stream that ends
    // short of the size it is told, failing the request during which the final block ends. So a
    // second run, told of a larger size, must fail exactly the request that ends at the
    // recorded size. The first run has already decoded whatever follows the last byte without
    // output (block ends, block headers), and damage there failed it, so that failure can only
    // be the stream's end. The size told is larger by two bytes, not one: at the size told the
    // library checks the CRC-32, which would fail the request for a further byte of a stream
    // that holds more. A stream only one byte too long thus ends short of the size told just as
    // a truncated one fails, and is reported as truncated. The check costs a second decoding of
    // the member.
    if (!deflate64 || out.stopped) return {};
    ar.set_size(size + 2);
    UnarrRun run(ar.bytes(), size + 2);
    if (auto r = run.ready(what); !r) return std::unexpected(out.fail(r.error()));
    for (std::uint64_t done = 0; done < size;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(buf.size(), size - done));
        done += n;
        if (!run.read(buf.data(), n)) {
            if (done == size) return {};
            return std::unexpected(out.fail(invalid));
        }
    }
    if (run.read(buf.data(), 1)) return std::unexpected(out.too_long());
    return std::unexpected(out.fail("truncated Deflate64 data"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::expected<Archive, string> Archive::open(const string& path) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(std::move(fd.error().text));
    return open(std::move(*fd));
}

std::expected<Archive, string> Archive::open(Fd fd) {
    auto impl = std::make_unique<Impl>();
    impl->fd = std::move(fd);
    if (auto r = impl->read_directory(); !r) return std::unexpected(std::move(r.error()));
    return Archive(std::move(impl));
}

std::size_t Archive::size() const { return impl_->members.size(); }
const Member& Archive::member(std::size_t index) const { return impl_->members.at(index); }

std::expected<void, string> Archive::open_member(std::size_t index) {
    auto r = impl_->open_local(index);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<string, ReadError> Archive::read_member(std::size_t index, std::uint64_t limit) {
    auto data_off = impl_->open_local(index);
    if (!data_off) return std::unexpected(ReadError{ReadError::Stage::Open, std::move(data_off.error())});
    const Member& m = impl_->members[index];
    string too_large = "member " + quoted(m.name) + " is larger than " + std::to_string(limit) +
                       " bytes, the most this reader holds in memory";
    if (m.uncompressed_size > limit) return std::unexpected(data_error(too_large));
    string out;
    bool over = false;
    auto r = stream_member(index, [&](const char* p, std::size_t n) {
        if (n > limit - out.size()) {
            over = true;
            return false;
        }
        out.append(p, n);
        return true;
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (over) return std::unexpected(data_error(too_large));
    return out;
}

std::expected<void, ReadError> Archive::stream_impl(std::size_t index, Callback cb, void* ctx) {
    auto data_off = impl_->open_local(index);
    if (!data_off) return std::unexpected(ReadError{ReadError::Stage::Open, std::move(data_off.error())});
    const Member& m = impl_->members[index];
    Output out{m, cb, ctx};
    // Only reading looks at the data, so a recorded size that runs past the end of the file
    // is a failure of reading, not of opening (an inventory still lists the member).
    if (m.compressed_size > impl_->file_size - *data_off)
        return std::unexpected(data_error("the data of member " + quoted(m.name) + " extends past the end of the archive"));
    Input in(impl_->fd.get(), *data_off, m.compressed_size);

    // Some writers record an empty member of any method with no data at all.
    if (m.compressed_size == 0 && m.uncompressed_size == 0) return out.finish();

    std::expected<void, ReadError> r;
    switch (m.method) {
        case kStored: r = decode_stored(in, out); break;
        case kDeflate: r = decode_deflate(in, out); break;
        case kBzip2: r = decode_bzip2(in, out); break;
        case kLzma: r = decode_lzma(in, out); break;
        case kXz: r = decode_xz(in, out); break;
        case kZstd: r = decode_zstd(in, out); break;
        case kDeflate64:
        case kPpmd: r = decode_unarr(in, out); break;
        default:
            return std::unexpected(out.fail("unsupported compression method"));
    }
    if (!r) return r;
    return out.finish();
}

}  // namespace korvane::zip
