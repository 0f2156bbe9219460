#include "core/support/tar_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/support/files.hpp"

// The fuzz build skips checksums in the targets' own readers; nothing else may.
#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION) && !defined(KORVANE_FUZZ_READERS)
#error "only the fuzz targets' own readers may skip checksums"
#endif

namespace korvane::tar {

namespace {

constexpr std::string_view kCutHeader = "unexpected end of archive inside a tar header block";
constexpr std::string_view kCutData = "unexpected end of archive inside the data of a tar member";

KorvaneError cut_header() { return KorvaneError::io(std::string(kCutHeader)); }
KorvaneError cut_data() { return KorvaneError::io(std::string(kCutData)); }

// A field's bytes rendered for an error message: printable ASCII as is, the rest as \xNN.
std::string show_bytes(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(char(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Plain file source

class FileSource final : public ByteSource {
public:
    explicit FileSource(int fd) : fd_(fd), buf_(new char[kMaxFill]) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) known_size_ = std::uint64_t(st.st_size);
    }

    Result<std::size_t> read(char* out, std::size_t n) override {
        std::size_t got = 0;
        while (got < n) {
            if (pos_ == end_) {
                auto r = fill();
                if (!r) return std::unexpected(std::move(r.error()));
                if (*r == 0) break;
            }
            std::size_t k = std::min(n - got, end_ - pos_);
            std::memcpy(out + got, buf_.get() + pos_, k);
            pos_ += k;
            got += k;
        }
        return got;
    }

    Result<std::uint64_t> skip(std::uint64_t n) override {
        std::size_t buffered = end_ - pos_;
        if (n <= buffered) {
            pos_ += std::size_t(n);
            return n;
        }
        std::uint64_t skipped = buffered;
        n -= buffered;
        pos_ = end_ = 0;
        // Up to the size the file had when it was opened, the data is known to be there: move
        // the offset without reading it.
        if (offset_ < known_size_) {
            std::uint64_t step = std::min(n, known_size_ - offset_);
            offset_ += step;
            skipped += step;
            n -= step;
            last_jump_ += step;
        }
        // Anything beyond is read like any other data, so that a member cut short by the end
        // of the file fails here exactly as reading it would, and a file that grew since, or
        // whose size the system does not report, is still read as it is.
        while (n > 0) {
            auto r = fill();
            if (!r) return std::unexpected(std::move(r.error()));
            if (*r == 0) break;
            std::size_t k = std::size_t(std::min<std::uint64_t>(n, end_));
            pos_ = k;
            skipped += k;
            n -= k;
        }
        return skipped;
    }

private:
    // A read costs about as much as copying a few KiB. After a long jump over member data
    // the next member is likely far away too: read just its header. When members lie close
    // together, reading through them is cheaper than jumping: read more each time.
    static constexpr std::size_t kMinFill = 1024;
    static constexpr std::size_t kMaxFill = 256 * 1024;
    static constexpr std::uint64_t kShortJump = 8192;

    Result<std::size_t> fill() {
        fill_size_ = last_jump_ > kShortJump ? kMinFill : std::min(fill_size_ * 2, kMaxFill);
        last_jump_ = 0;
        for (;;) {
            ssize_t r = ::pread(fd_, buf_.get(), fill_size_, off_t(offset_));
            if (r < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(KorvaneError::io_errno(errno));
            }
            offset_ += std::uint64_t(r);
            pos_ = 0;
            end_ = std::size_t(r);
            return end_;
        }
    }

    int fd_;
    std::unique_ptr<char[]> buf_;
    std::size_t pos_ = 0, end_ = 0;   // unread bytes buf_[pos_, end_)
    std::uint64_t offset_ = 0;        // file offset of buf_[end_]
    std::uint64_t known_size_ = 0;
    std::size_t fill_size_ = kMinFill / 2;
    std::uint64_t last_jump_ = 0;  // bytes passed over without reading since the last fill
};

// ---------------------------------------------------------------------------------------------
// Gzip source

class GzipSource final : public ByteSource {
public:
    explicit GzipSource(int fd) : fd_(fd), in_(new unsigned char[kIn]), out_(new unsigned char[kOut]) {}
    ~GzipSource() override {
        if (ready_) inflateEnd(&zs_);
    }

    Result<void> init() {
        std::memset(&zs_, 0, sizeof zs_);
        // 16 + 15: a gzip wrapper only, with the largest window.
        if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return std::unexpected(zlib_error("cannot start the gzip decoder"));
        ready_ = true;
        return {};
    }

    Result<std::size_t> read(char* out, std::size_t n) override {
        std::size_t got = 0;
        while (got < n) {
            if (pos_ == end_) {
                auto r = fill();
                if (!r) return std::unexpected(std::move(r.error()));
                if (!*r) break;
            }
            std::size_t k = std::min(n - got, end_ - pos_);
            std::memcpy(out + got, out_.get() + pos_, k);
            pos_ += k;
            got += k;
        }
        return got;
    }

    Result<std::uint64_t> skip(std::uint64_t n) override {
        std::uint64_t skipped = 0;
        while (skipped < n) {
            if (pos_ == end_) {
                auto r = fill();
                if (!r) return std::unexpected(std::move(r.error()));
                if (!*r) break;
            }
            std::size_t k = std::size_t(std::min<std::uint64_t>(n - skipped, end_ - pos_));
            pos_ += k;
            skipped += k;
        }
        return skipped;
    }

private:
    // Large blocks keep zlib in its fast loop and the per-call cost negligible; the output
    // block stays small enough to live in cache while the tar reader looks at it.
    static constexpr std::size_t kIn = 256 * 1024;
    static constexpr std::size_t kOut = 256 * 1024;

    KorvaneError zlib_error(std::string_view what) const {
        std::string text(what);
        if (zs_.msg) {
            text += ": ";
            text += zs_.msg;
        }
        return KorvaneError::io(std::move(text));
    }

    // Reads more compressed input after what is left unconsumed.
    Result<void> read_input() {
        if (zs_.avail_in > 0 && zs_.next_in != in_.get()) std::memmove(in_.get(), zs_.next_in, zs_.avail_in);
        zs_.next_in = in_.get();
        auto r = read_some(fd_, reinterpret_cast<char*>(in_.get()) + zs_.avail_in, kIn - zs_.avail_in);
        if (!r) return std::unexpected(std::move(r.error()));
        if (*r == 0) in_eof_ = true;
        zs_.avail_in += unsigned(*r);
        return {};
    }

    // Decodes the next block into out_; false at the end of the stream. An error met after
    // some bytes were decoded is held back until those bytes are used up, so that a fault lying
    // beyond what the reader needs (after the end of the archive) is never reported.
    Result<bool> fill() {
        pos_ = end_ = 0;
        if (pending_) return std::unexpected(*pending_);
        if (finished_) return false;
        zs_.next_out = out_.get();
        zs_.avail_out = unsigned(kOut);
        std::optional<KorvaneError> err;
        for (;;) {
            if (zs_.avail_in == 0 && !in_eof_) {
                auto r = read_input();
                if (!r) {
                    err = std::move(r.error());
                    break;
                }
            }
            int ret = inflate(&zs_, Z_NO_FLUSH);
            if (ret == Z_STREAM_END) {
                // Another member may follow, as in the output of `cat a.gz b.gz`.
                while (zs_.avail_in < 2 && !in_eof_) {
                    auto r = read_input();
                    if (!r) {
                        err = std::move(r.error());
                        break;
                    }
                }
                if (err) break;
                if (zs_.avail_in >= 2 && zs_.next_in[0] == 0x1F && zs_.next_in[1] == 0x8B) {
                    inflateReset(&zs_);
                    if (zs_.avail_out == 0) break;
                    continue;
                }
                finished_ = true;
                break;
            }
            if (ret != Z_OK && ret != Z_BUF_ERROR) {
                err = zlib_error("corrupt gzip stream");
                break;
            }
            if (zs_.avail_out == 0) break;
            if (zs_.avail_in == 0 && in_eof_) {
                err = KorvaneError::io("gzip stream ended unexpectedly");
                break;
            }
        }
        end_ = kOut - zs_.avail_out;
        if (err) {
            if (end_ == 0) return std::unexpected(std::move(*err));
            pending_ = std::move(err);
        }
        // Without an error the loop stops with output in hand or at the end of the stream.
        return end_ > 0;
    }

    int fd_;
    z_stream zs_;
    bool ready_ = false;
    std::unique_ptr<unsigned char[]> in_, out_;
    std::size_t pos_ = 0, end_ = 0;  // unread decoded bytes out_[pos_, end_)
    bool in_eof_ = false;
    bool finished_ = false;
    std::optional<KorvaneError> pending_;
};

// ---------------------------------------------------------------------------------------------
// Extended header data

// Reads the data of one extended header: a known number of bytes, handed out in small pieces.
class RecordData {
public:
    RecordData(ByteSource& src, std::uint64_t size) : src_(src), left_(size) {}

    bool at_end() const { return pos_ == end_ && left_ == 0; }

    // The next byte, or -1 after the last one.
    Result<int> get() {
        if (pos_ == end_) {
            if (left_ == 0) return -1;
            auto r = refill();
            if (!r) return std::unexpected(std::move(r.error()));
        }
        return int(static_cast<unsigned char>(buf_[pos_++]));
    }

    // Appends the next n bytes to out; n must not exceed what is left.
    Result<void> append(std::string& out, std::uint64_t n) {
        while (n > 0) {
            if (pos_ == end_) {
                auto r = refill();
                if (!r) return std::unexpected(std::move(r.error()));
            }
            std::size_t k = std::size_t(std::min<std::uint64_t>(n, end_ - pos_));
            out.append(buf_ + pos_, k);
            pos_ += k;
            n -= k;
        }
        return {};
    }

    Result<void> skip(std::uint64_t n) {
        std::size_t k = std::size_t(std::min<std::uint64_t>(n, end_ - pos_));
        pos_ += k;
        n -= k;
        if (n == 0) return {};
        left_ -= n;
        auto r = src_.skip(n);
        if (!r) return std::unexpected(std::move(r.error()));
        if (*r < n) return std::unexpected(cut_data());
        return {};
    }

    std::uint64_t remaining() const { return (end_ - pos_) + left_; }

private:
    Result<void> refill() {
        std::size_t want = std::size_t(std::min<std::uint64_t>(left_, sizeof buf_));
        auto r = src_.read(buf_, want);
        if (!r) return std::unexpected(std::move(r.error()));
        if (*r < want) return std::unexpected(cut_data());
        left_ -= want;
        pos_ = 0;
        end_ = want;
        return {};
    }

    ByteSource& src_;
    std::uint64_t left_;  // bytes not yet taken from the source
    char buf_[4096];
    std::size_t pos_ = 0, end_ = 0;
};

KorvaneError bad_pax(std::string_view why) { return KorvaneError::io("malformed PAX extended header: " + std::string(why)); }

Result<std::uint64_t> decode_decimal(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::unexpected(KorvaneError::io("invalid size in PAX extended header: \"" + show_bytes(text) + "\""));
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - std::uint64_t(c - '0')) / 10)
            return std::unexpected(KorvaneError::io("invalid size in PAX extended header: \"" + show_bytes(text) + "\""));
        v = v * 10 + std::uint64_t(c - '0');
    }
    return v;
}

bool all_zero(const char* block) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < kBlockSize; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, block + i, 8);
        any |= w;
    }
    return any == 0;
}

// The header sum as old writers computed it, over signed bytes, the checksum field as spaces.
std::int64_t signed_sum(const char* h) {
    std::int64_t sum = 8 * ' ';
    for (std::size_t i = 0; i < kBlockSize; ++i)
        if (i < 148 || i >= 156) sum += static_cast<signed char>(h[i]);
    return sum;
}

std::uint64_t padding_of(std::uint64_t size) { return (kBlockSize - size % kBlockSize) % kBlockSize; }

std::string_view cstr_field(const char* h, std::size_t off, std::size_t len) {
    const char* p = h + off;
    const void* nul = std::memchr(p, 0, len);
    return {p, nul ? std::size_t(static_cast<const char*>(nul) - p) : len};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::unique_ptr<ByteSource> file_source(int fd) { return std::make_unique<FileSource>(fd); }

Result<std::unique_ptr<ByteSource>> gzip_source(int fd) {
    auto src = std::make_unique<GzipSource>(fd);
    auto r = src->init();
    if (!r) return std::unexpected(std::move(r.error()));
    return std::unique_ptr<ByteSource>(std::move(src));
}

namespace detail {

Result<std::uint64_t> decode_number(std::string_view f, std::string_view what) {
    auto invalid = [&](std::string_view why) {
        return std::unexpected(KorvaneError::io("invalid " + std::string(what) + " field in tar header (" +
                                                std::string(why) + "): \"" + show_bytes(f) + "\""));
    };
    if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
        unsigned char first = static_cast<unsigned char>(f[0]);
        if (first & 0x40) return invalid("negative");
        std::uint64_t v = first & 0x3F;
        for (std::size_t i = 1; i < f.size(); ++i) {
            if (v >> 56) return invalid("too large");
            v = (v << 8) | static_cast<unsigned char>(f[i]);
        }
        return v;
    }
    std::size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    std::uint64_t v = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
        if (v >> 61) return invalid("too large");
        v = v * 8 + std::uint64_t(f[i] - '0');
    }
    if (i < f.size() && f[i] != ' ' && f[i] != '\0') return invalid("not an octal number");
    return v;
}

}  // namespace detail

Result<bool> TarReader::read_block(char* block) {
    auto got = src_.read(block, kBlockSize);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return false;
    if (*got < kBlockSize) return std::unexpected(cut_header());
    return true;
}

Result<void> TarReader::skip_data(std::uint64_t size) {
    std::uint64_t pad = padding_of(size);
    // In one step unless the sum does not fit in 64 bits.
    if (size <= UINT64_MAX - pad) {
        size += pad;
        pad = 0;
    }
    for (std::uint64_t n : {size, pad}) {
        if (n == 0) continue;
        auto r = src_.skip(n);
        if (!r) return std::unexpected(std::move(r.error()));
        if (*r < n) return std::unexpected(cut_data());
    }
    return {};
}

Result<std::string> TarReader::read_long_name(std::uint64_t size) {
    if (size > kMaxExtendedPath)
        return std::unexpected(KorvaneError::io("GNU long name of " + std::to_string(size) + " bytes exceeds the limit of " +
                                                std::to_string(kMaxExtendedPath) + " bytes"));
    RecordData data(src_, size);
    std::string name;
    auto r = data.append(name, size);
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    auto pad = skip_data_padding(size);
    if (!pad) return std::unexpected(std::move(pad.error()));
    return name;
}

Result<void> TarReader::skip_data_padding(std::uint64_t size) {
    std::uint64_t pad = padding_of(size);
    if (pad == 0) return {};
    auto r = src_.skip(pad);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r < pad) return std::unexpected(cut_data());
    return {};
}

// Records are "<length> <key>=<value>\n", the length counting the whole record. Only "path"
// and "size" matter here; other values are skipped as they stream past, so a header full of
// large attributes costs no memory.
Result<void> TarReader::read_pax(std::uint64_t size, Pending& pending) {
    RecordData data(src_, size);
    while (!data.at_end()) {
        std::uint64_t record_len = 0;
        int digits = 0;
        auto c = data.get();
        if (!c) return std::unexpected(std::move(c.error()));
        if (*c == 0) {  // NUL padding after the last record
            auto r = data.skip(data.remaining());
            if (!r) return std::unexpected(std::move(r.error()));
            break;
        }
        for (;; c = data.get()) {
            if (!c) return std::unexpected(std::move(c.error()));
            if (*c == ' ') break;
            if (*c < '0' || *c > '9' || digits == 19) return std::unexpected(bad_pax("bad record length"));
            record_len = record_len * 10 + std::uint64_t(*c - '0');
            ++digits;
        }
        if (digits == 0) return std::unexpected(bad_pax("bad record length"));
        std::uint64_t rest = record_len > std::uint64_t(digits) + 1 ? record_len - std::uint64_t(digits) - 1 : 0;
        if (rest == 0 || rest > data.remaining()) return std::unexpected(bad_pax("bad record length"));
        // The key, up to "="; only short keys can be one of ours.
        std::string key;
        std::uint64_t key_len = 0;
        for (;;) {
            if (key_len == rest) return std::unexpected(bad_pax("record without \"=\""));
            c = data.get();
            if (!c) return std::unexpected(std::move(c.error()));
            if (*c == '=') break;
            if (key.size() < 8) key.push_back(char(*c));
            ++key_len;
        }
        std::uint64_t value_len = rest - key_len - 1;
        if (value_len == 0) return std::unexpected(bad_pax("record without its line end"));
        --value_len;  // the trailing "\n"
        bool is_path = key_len == 4 && key == "path";
        bool is_size = key_len == 4 && key == "size";
        if (is_path && value_len > kMaxExtendedPath)
            return std::unexpected(KorvaneError::io("PAX path of " + std::to_string(value_len) +
                                                    " bytes exceeds the limit of " + std::to_string(kMaxExtendedPath) +
                                                    " bytes"));
        if (is_path || (is_size && value_len <= 64)) {
            std::string value;
            auto r = data.append(value, value_len);
            if (!r) return std::unexpected(std::move(r.error()));
            // An empty value withdraws the record: the header's own field applies again.
            if (is_path) {
                if (value.empty()) pending.pax_path.reset();
                else pending.pax_path = std::move(value);
            } else if (value.empty()) {
                pending.pax_size.reset();
            } else {
                auto v = decode_decimal(value);
                if (!v) return std::unexpected(std::move(v.error()));
                pending.pax_size = *v;
            }
        } else if (is_size) {
            return std::unexpected(KorvaneError::io("invalid size in PAX extended header: " + std::to_string(value_len) +
                                                    " bytes long"));
        } else {
            auto r = data.skip(value_len);
            if (!r) return std::unexpected(std::move(r.error()));
        }
        c = data.get();
        if (!c) return std::unexpected(std::move(c.error()));
        if (*c != '\n') return std::unexpected(bad_pax("record without its line end"));
    }
    return skip_data_padding(size);
}

// An old GNU sparse member may carry its sparse map on in extension blocks before its data,
// each saying whether another one follows.
Result<void> TarReader::skip_sparse_extensions(const char* header) {
    bool more = header[482] != 0;
    char block[kBlockSize];
    while (more) {
        auto got = read_block(block);
        if (!got) return std::unexpected(std::move(got.error()));
        if (!*got) return std::unexpected(cut_header());
        more = block[504] != 0;
    }
    return {};
}

Result<const Entry*> TarReader::next() {
    if (done_) return nullptr;
    if (have_unread_) {
        have_unread_ = false;
        auto r = skip_data(unread_);
        if (!r) return std::unexpected(std::move(r.error()));
    }
    Pending pending;
    alignas(8) char h[kBlockSize];
    for (;;) {
        auto got = read_block(h);
        if (!got) return std::unexpected(std::move(got.error()));
        if (!*got || all_zero(h)) {
            done_ = true;
            return nullptr;
        }

        // The checksum counts its own field as spaces. Old writers summed signed bytes; both
        // sums are accepted, as tar tools do.
        std::uint32_t usum = 8 * ' ';  // at most 512 * 255: 32 bits are plenty
        for (std::size_t i = 0; i < kBlockSize; ++i) usum += static_cast<unsigned char>(h[i]);
        for (std::size_t i = 148; i < 156; ++i) usum -= static_cast<unsigned char>(h[i]);
        auto recorded = detail::decode_number({h + 148, 8}, "checksum");
        if (!recorded) return std::unexpected(std::move(recorded.error()));
        [[maybe_unused]] const bool sum_matches = *recorded == usum || std::int64_t(*recorded) == signed_sum(h);
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION  // so that mutated headers reach the parsing below
        if (!sum_matches)
            return std::unexpected(KorvaneError::io("tar header checksum mismatch: recorded " + std::to_string(*recorded) +
                                                    ", computed " + std::to_string(usum)));
#endif

        auto size = detail::decode_number({h + 124, 12}, "size");
        if (!size) return std::unexpected(std::move(size.error()));

        const bool ustar = std::memcmp(h + 257, "ustar\0", 6) == 0;
        const bool gnu = std::memcmp(h + 257, "ustar ", 6) == 0;
        const char type = h[156];

        // Extended records describe the member that follows; without a magic the header is
        // an old-style one and its type flag means nothing special.
        if (ustar || gnu) {
            if (type == 'L') {
                auto name = read_long_name(*size);
                if (!name) return std::unexpected(std::move(name.error()));
                pending.long_name = std::move(*name);
                continue;
            }
            if (type == 'K') {
                auto r = skip_data(*size);
                if (!r) return std::unexpected(std::move(r.error()));
                continue;
            }
            if (type == 'x') {
                auto r = read_pax(*size, pending);
                if (!r) return std::unexpected(std::move(r.error()));
                continue;
            }
        }
        if (gnu && type == 'S') {
            auto r = skip_sparse_extensions(h);
            if (!r) return std::unexpected(std::move(r.error()));
        }

        if (pending.pax_path) {
            entry_.path = std::move(*pending.pax_path);
        } else if (pending.long_name) {
            entry_.path = std::move(*pending.long_name);
        } else {
            std::string_view name = cstr_field(h, 0, 100);
            std::string_view prefix = ustar ? cstr_field(h, 345, 155) : std::string_view();
            entry_.path.clear();
            if (!prefix.empty()) {
                entry_.path.append(prefix);
                entry_.path.push_back('/');
            }
            entry_.path.append(name);
        }
        entry_.type_flag = type;
        entry_.size = pending.pax_size.value_or(*size);
        unread_ = entry_.size;
        have_unread_ = true;
        return &entry_;
    }
}

}  // namespace korvane::tar
