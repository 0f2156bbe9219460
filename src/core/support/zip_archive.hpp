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

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/support/files.hpp"

namespace korvane::zip {

struct Member {
    std::string name;  // decoded text
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    bool is_directory = false;  // the decoded name ends in "/"
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t local_header_offset = 0;
    std::uint64_t central_offset = 0;  // offset of its central-directory record
};

// Why a member read failed: opening it (its local header, encryption, method) is a "zip"
// failure; a failure while its data is read (decompression, checksum, size) is an "io" one.
struct ReadError {
    enum class Stage { Open, Data } stage;
    std::string message;
};

class Archive {
public:
    // Reads the central directory; the error text is the archive-level problem.
    static std::expected<Archive, std::string> open(const std::string& path);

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
    // to stop early (not an error).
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
        [](void* ctx, const char* data, std::size_t n) { return (*static_cast<std::remove_reference_t<Sink>*>(ctx))(data, n); },
        &sink);
}

}  // namespace korvane::zip
