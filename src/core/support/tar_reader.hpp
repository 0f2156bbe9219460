#pragma once
// A tar header iterator: ustar and GNU headers, GNU long names and links, per-member PAX
// headers, PAX global headers delivered as members, octal and base-256 numbers, checked
// header checksums. Only headers are decoded; member data is skipped, never handed out.
//
// The iterator pulls from a ByteSource: a plain file (member data skipped by moving the read
// offset once the file is known to hold it) or a gzip stream (inflated in large blocks and
// discarded). Both report the end of their bytes the same way, so an archive cut short fails
// with the same text whichever source carries it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace korvane::tar {

inline constexpr std::size_t kBlockSize = 512;

// Longest GNU long name or PAX path held for one member. Real paths are a few hundred bytes;
// the limit keeps a forged record from claiming gigabytes of memory.
inline constexpr std::uint64_t kMaxExtendedPath = 1 << 20;

// A forward-only byte stream.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies up to n bytes into out; fewer than n only at the end of the stream.
    virtual Result<std::size_t> read(char* out, std::size_t n) = 0;
    // Moves past n bytes; returns how many there were (fewer than n only at the end).
    virtual Result<std::uint64_t> skip(std::uint64_t n) = 0;
};

// The bytes of a file from offset 0 on; `fd` stays owned by the caller and must be seekable.
std::unique_ptr<ByteSource> file_source(int fd);

// The decoded bytes of the gzip stream that the file holds from its current offset on.
// Members that follow one another are decoded as one stream, as gzip itself does; bytes
// after the last member that do not start another one are ignored.
Result<std::unique_ptr<ByteSource>> gzip_source(int fd);

struct Entry {
    std::string path;      // raw bytes: GNU long name or PAX path, else prefix "/" name
    char type_flag = 0;    // the header's type flag byte
    std::uint64_t size = 0;  // bytes of member data: the PAX size when one is given, else the header's
};

class TarReader {
public:
    explicit TarReader(ByteSource& src) : src_(src) {}

    // The next member, or nullptr at the end of the archive: the first all-zero header block,
    // or the end of the stream on a block boundary. The entry stays valid until the next call.
    Result<const Entry*> next();

private:
    struct Pending {  // what extended headers said about the member that follows them
        std::optional<std::string> long_name, pax_path;
        std::optional<std::uint64_t> pax_size;
    };

    Result<bool> read_block(char* block);  // false at the end of the stream
    Result<void> skip_data(std::uint64_t size);
    Result<void> skip_data_padding(std::uint64_t size);
    Result<std::string> read_long_name(std::uint64_t size);
    Result<void> read_pax(std::uint64_t size, Pending& pending);
    Result<void> skip_sparse_extensions(const char* header);

    ByteSource& src_;
    Entry entry_;
    std::uint64_t unread_ = 0;  // data of the member last handed out, still to be skipped
    bool have_unread_ = false;
    bool done_ = false;
};

namespace detail {
// Decodes a numeric header field: octal digits (leading spaces allowed, ended by NUL or space;
// a blank field is 0) or, when the first byte has its high bit set, a big-endian base-256
// number. Negative and non-numeric values are errors.
Result<std::uint64_t> decode_number(std::string_view field, std::string_view what);
}  // namespace detail

}  // namespace korvane::tar
