#pragma once
// ZIP archive reader (PKWARE ZIP with ZIP64). It reads the central directory once, presents
// each distinct decoded member name once (the last directory record of a name stands at the
// place of the first), and opens members one by one by index. Member names are decoded as
// UTF-8 with replacement when general-purpose bit 11 is set, as code page 437 otherwise, and
// replaced by a valid Info-ZIP Unicode path extra field (0x7075).
//
// Member data is decompressed by the codec libraries (zlib, libbz2, liblzma, libzstd, libunarr
// for Deflate64 and PPMd), its CRC-32 checked, and never produced past the recorded size.
// Buffers grow with what is actually produced, never from a recorded size.
//
// Error texts carry no "zip error: "/"io error: " prefix; `as_error` adds the variant.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/support/files.hpp"

namespace korvane::zip {

// Compression methods the reader decodes.
enum Method : std::uint16_t {
    kStored = 0,
    kDeflate = 8,
    kDeflate64 = 9,
    kBzip2 = 12,
    kLzma = 14,
    kZstd = 93,
    kXz = 95,
    kPpmd = 98,
};

struct Member {
    std::string name;  // decoded text
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    bool is_directory = false;  // the decoded name ends in "/"
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t local_header_offset = 0;
};

// Why a member read failed: opening it (its local header, encryption, method) is a "zip"
// failure; a failure while its data is read (decompression, checksum, size) is an "io" one.
struct ReadError {
    enum class Stage { Open, Data } stage;
    std::string message;
};

// Open-stage failures become Zip errors, data-stage failures Io errors.
inline KorvaneError as_error(const ReadError& e) {
    return e.stage == ReadError::Stage::Open ? KorvaneError::zip(e.message) : KorvaneError::io(e.message);
}

class Archive {
public:
    // Opens the file and reads the central directory. The error text is the problem found;
    // a file that cannot be opened gives the operating system's text. Readers that must tell
    // an unreadable file (Io) from a bad archive (Zip) open the file with open_read and use
    // the Fd overload.
    static std::expected<Archive, std::string> open(const std::string& path);
    static std::expected<Archive, std::string> open(Fd fd);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    std::size_t size() const;  // number of distinct member names
    const Member& member(std::size_t index) const;

    // Reads and checks member i's local header only (no data): fails for a damaged header, an
    // encrypted member or an unsupported method.
    std::expected<void, std::string> open_member(std::size_t index);

    // Opens member i and reads its whole uncompressed data; at most `limit` bytes are accepted
    // (a member producing more fails with a Data error saying so).
    std::expected<std::string, ReadError> read_member(std::size_t index, std::uint64_t limit);

    // Opens member i and streams its uncompressed data to `sink` in blocks; sink returns false
    // to stop early (not an error; the checksum is then not checked).
    template <class Sink>
    std::expected<void, ReadError> stream_member(std::size_t index, Sink&& sink);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    explicit Archive(std::unique_ptr<Impl> impl);
    std::expected<void, ReadError> stream_impl(std::size_t index, bool (*cb)(void*, const char*, std::size_t),
                                               void* ctx);
};

template <class Sink>
std::expected<void, ReadError> Archive::stream_member(std::size_t index, Sink&& sink) {
    return stream_impl(
        index,
        [](void* ctx, const char* data, std::size_t n) -> bool {
            return (*static_cast<std::remove_reference_t<Sink>*>(ctx))(data, n);
        },
        &sink);
}

// Name decoding, exposed for its tests. `extra` is the directory record's extra-field area.
std::string decode_member_name(std::string_view raw, std::uint16_t flags, std::string_view extra);
// Code page 437 bytes as UTF-8 text (0x00-0x7F as ASCII).
std::string cp437_to_utf8(std::string_view raw);

}  // namespace korvane::zip
