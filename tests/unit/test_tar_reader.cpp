#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <variant>

#include "core/parsers/icepak_tzr.hpp"
#include "core/support/tar_reader.hpp"

using namespace korvane;
using namespace korvane::tar;
using namespace std::string_literals;

namespace {

// ----- building archives by hand

enum class Magic { Ustar, Gnu, None };

std::string octal(std::uint64_t v, std::size_t width) {
    std::string s(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && v; v >>= 3) s[i] = char('0' + (v & 7));
    return s + '\0';
}

void set_checksum(std::string& h) {
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06o", sum);
    std::memcpy(h.data() + 148, buf, 7);  // six digits, NUL, and the space left in place
}

std::string header(std::string_view name, char type, std::string_view size_field, Magic magic = Magic::Ustar,
                   std::string_view prefix = {}) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 8, octal(0644, 8));
    h.replace(124, size_field.size(), size_field);
    h.replace(136, 12, octal(1700000000, 12));
    h[156] = type;
    if (magic == Magic::Ustar) h.replace(257, 8, std::string_view("ustar\0" "00", 8));
    if (magic == Magic::Gnu) h.replace(257, 8, std::string_view("ustar  \0", 8));
    h.replace(345, prefix.size(), prefix);
    set_checksum(h);
    return h;
}

std::string padded(std::string data) {
    data.resize(data.size() + (512 - data.size() % 512) % 512, '\0');
    return data;
}

// A member with its data.
std::string member(std::string_view name, std::string_view data = {}, char type = '0', Magic magic = Magic::Ustar) {
    return header(name, type, octal(data.size(), 12), magic) + padded(std::string(data));
}

std::string pax_record(std::string_view key, std::string_view value) {
    std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
    std::size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
}

std::string pax(std::string_view records, char type = 'x') {
    return member("././@PaxHeader", records, type);
}

const std::string kEnd(1024, '\0');

// ----- sources

struct MemorySource final : ByteSource {
    std::string data;
    std::size_t pos = 0;
    explicit MemorySource(std::string d) : data(std::move(d)) {}
    Result<std::size_t> read(char* out, std::size_t n) override {
        std::size_t k = std::min(n, data.size() - pos);
        std::memcpy(out, data.data() + pos, k);
        pos += k;
        return k;
    }
    Result<std::uint64_t> skip(std::uint64_t n) override {
        std::size_t k = std::size_t(std::min<std::uint64_t>(n, data.size() - pos));
        pos += k;
        return k;
    }
};

// A stream of byte pieces and holes of any length: lets members claim sizes no file can hold.
struct HoleySource final : ByteSource {
    std::deque<std::variant<std::string, std::uint64_t>> parts;
    Result<std::size_t> read(char* out, std::size_t n) override {
        std::size_t got = 0;
        while (got < n && !parts.empty()) {
            auto* bytes = std::get_if<std::string>(&parts.front());
            if (!bytes) return std::unexpected(KorvaneError::io("read inside a hole"));
            std::size_t k = std::min(n - got, bytes->size());
            std::memcpy(out + got, bytes->data(), k);
            bytes->erase(0, k);
            got += k;
            if (bytes->empty()) parts.pop_front();
        }
        return got;
    }
    Result<std::uint64_t> skip(std::uint64_t n) override {
        std::uint64_t done = 0;
        while (done < n && !parts.empty()) {
            std::uint64_t left = n - done;
            if (auto* hole = std::get_if<std::uint64_t>(&parts.front())) {
                std::uint64_t k = std::min(left, *hole);
                *hole -= k;
                done += k;
                if (*hole == 0) parts.pop_front();
            } else {
                auto& bytes = std::get<std::string>(parts.front());
                std::size_t k = std::size_t(std::min<std::uint64_t>(left, bytes.size()));
                bytes.erase(0, k);
                done += k;
                if (bytes.empty()) parts.pop_front();
            }
        }
        return done;
    }
};

struct Listed {
    std::string path;
    char type;
    std::uint64_t size;
    bool operator==(const Listed&) const = default;
};

// Every member of the archive, or the first error's message.
std::variant<std::vector<Listed>, std::string> list(ByteSource& src) {
    TarReader reader(src);
    std::vector<Listed> out;
    for (;;) {
        auto e = reader.next();
        if (!e) return e.error().message();
        if (!*e) return out;
        out.push_back({(*e)->path, (*e)->type_flag, (*e)->size});
    }
}

std::variant<std::vector<Listed>, std::string> list(std::string bytes) {
    MemorySource src(std::move(bytes));
    return list(src);
}

std::string error_of(std::variant<std::vector<Listed>, std::string> r) {
    if (auto* s = std::get_if<std::string>(&r)) return *s;
    return "(no error)";
}

std::vector<Listed> members_of(std::variant<std::vector<Listed>, std::string> r) {
    if (auto* s = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *s;
        return {};
    }
    return std::get<std::vector<Listed>>(r);
}

// A temporary file holding some bytes, removed at the end of the test.
struct TempFile {
    std::string path;
    int fd = -1;
    explicit TempFile(const std::string& bytes) {
        char name[] = "/tmp/korvane-tar-XXXXXX";
        int w = mkstemp(name);
        EXPECT_GE(w, 0);
        EXPECT_EQ(::write(w, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ::close(w);
        path = name;
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
    }
    ~TempFile() {
        ::close(fd);
        ::unlink(path.c_str());
    }
};

std::string gzip(const std::string& data, int flush_at_end = Z_FINISH) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = unsigned(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = unsigned(out.size());
    deflate(&zs, flush_at_end);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

std::variant<std::vector<Listed>, std::string> list_gzip(const std::string& file_bytes) {
    TempFile f(file_bytes);
    auto src = gzip_source(f.fd);
    if (!src) return src.error().message();
    return list(**src);
}

std::variant<std::vector<Listed>, std::string> list_file(const std::string& file_bytes) {
    TempFile f(file_bytes);
    auto src = file_source(f.fd);
    return list(*src);
}

}  // namespace

// ----- numeric fields

TEST(TarNumbers, OctalAndBase256Fields) {
    struct Case {
        std::string field;
        std::optional<std::uint64_t> value;  // none: an error
    } cases[] = {
        {octal(01234, 12), 01234},
        {"     1234 \0\0"s, 01234},              // leading spaces, space-terminated
        {"00000001234"s, 01234},                 // no terminator at all
        {"77777777777\0"s, 077777777777},
        {"777777777777"s, 0777777777777},        // all twelve digits
        {"123\0garbage"s, 0123},                 // what follows the terminator is not looked at
        {std::string(12, '\0'), 0},              // a blank field counts as 0
        {"            "s, 0},
        {"12a\0"s, std::nullopt},
        {"0008\0"s, std::nullopt},
        {"-1\0"s, std::nullopt},
        {"\x80\0\0\0\0\0\0\x01\0\0\0\0"s, 0x100000000ull},
        {"\x80\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff"s, 0xFFFFFFFFFFFFFFFFull},
        {"\x80\0\0\x01\0\0\0\0\0\0\0\0"s, std::nullopt},  // beyond 64 bits
        {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s, std::nullopt},  // negative (-1)
    };
    for (const auto& c : cases) {
        auto r = detail::decode_number(c.field, "size");
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_EQ(r.error().kind, KorvaneError::Kind::Io);
            EXPECT_NE(r.error().text.find("invalid size field"), std::string::npos) << r.error().text;
        }
    }
}

TEST(TarNumbers, Base256SizeSkipsThatMuchData) {
    std::string size_field = "\x80"s + std::string(8, '\0') + "\x00\x02\x00"s;  // 512
    auto listed = members_of(list(header("big", '0', size_field) + std::string(512, 'x') + member("next") + kEnd));
    EXPECT_EQ(listed, (std::vector<Listed>{{"big", '0', 512}, {"next", '0', 0}}));
}

// ----- names, magics, extended records

TEST(TarHeaders, NamesByMagic) {
    std::string archive = header("name", '0', octal(0, 12), Magic::Ustar, "the/prefix") +
                          header("gnu", '0', octal(0, 12), Magic::Gnu, "not-a-prefix") +
                          header("v7", '0', octal(0, 12), Magic::None, "not-a-prefix") +
                          header(std::string(100, 'n'), '5', octal(0, 12)) + kEnd;
    auto listed = members_of(list(archive));
    EXPECT_EQ(listed, (std::vector<Listed>{{"the/prefix/name", '0', 0},
                                           {"gnu", '0', 0},
                                           {"v7", '0', 0},
                                           {std::string(100, 'n'), '5', 0}}));
}

TEST(TarHeaders, ExtendedRecordsApplyToTheNextMember) {
    std::string longname(300, 'L');
    std::string archive =
        // GNU long name and long link, then the member they describe
        member("././@LongLink", longname + '\0', 'L', Magic::Gnu) +
        member("././@LongLink", "target\0"s, 'K', Magic::Gnu) + header("short", '1', octal(0, 12), Magic::Gnu) +
        // a PAX path and size; an attribute too large for any buffer here is streamed past
        pax(pax_record("SCHILY.xattr.user.big", std::string(100000, 'v')) + pax_record("path", "pax/" + longname) +
            pax_record("size", "3")) +
        header("ignored", '0', octal(0, 12)) + padded("abc") +
        // the PAX path wins over a GNU long name; an empty value withdraws an earlier record
        member("././@LongLink", "gnu-name\0"s, 'L', Magic::Gnu) +
        pax(pax_record("path", "from-pax") + pax_record("size", "7") + pax_record("size", "")) +
        header("hdr", '0', octal(5, 12)) + padded("12345") +
        // a global header is a member of its own; its records apply to nothing
        pax(pax_record("path", "global-path"), 'g') + member("plain") + kEnd;
    auto listed = members_of(list(archive));
    EXPECT_EQ(listed, (std::vector<Listed>{{longname, '1', 0},
                                           {"pax/" + longname, '0', 3},
                                           {"from-pax", '0', 5},
                                           {"././@PaxHeader", 'g', pax_record("path", "global-path").size()},
                                           {"plain", '0', 0}}));
}

TEST(TarHeaders, ExtendedTypesWithoutMagicAreMembers) {
    auto listed = members_of(list(member("old", "x", 'L', Magic::None) + member("next") + kEnd));
    EXPECT_EQ(listed, (std::vector<Listed>{{"old", 'L', 1}, {"next", '0', 0}}));
}

TEST(TarHeaders, ExtendedRecordAtTheEndIsNoMember) {
    EXPECT_TRUE(members_of(list(member("././@LongLink", "name\0"s, 'L', Magic::Gnu) + kEnd)).empty());
}

TEST(TarHeaders, GnuSparseExtensionBlocksAreSkipped) {
    std::string h = header("sparse", 'S', octal(3, 12), Magic::Gnu);
    h[482] = 1;  // an extension block follows
    set_checksum(h);
    std::string ext1(512, '\0'), ext2(512, '\0');
    ext1[504] = 1;  // and another after it
    auto listed = members_of(list(h + ext1 + ext2 + padded("abc") + member("after") + kEnd));
    EXPECT_EQ(listed, (std::vector<Listed>{{"sparse", 'S', 3}, {"after", '0', 0}}));
}

TEST(TarHeaders, MalformedPaxRecordsFail) {
    std::string cases[] = {
        "abc path=x\n",                 // length not a number
        "99 path=x\n",                  // length beyond the data
        "3 p\n",                        // length too short for its own text
        "10 pathx\n",                   // no "="
        "10 path=xyz",                  // no line end
        "8 path=x\n",                   // length one short: no line end where it says
        "12 size=12a\n",                // size not a number
        "30 size=123456789012345678901\n",  // size beyond 64 bits
    };
    for (const auto& records : cases) {
        std::string err = error_of(list(pax(records) + member("m") + kEnd));
        EXPECT_TRUE(err.starts_with("io error: ") && (err.find("PAX") != std::string::npos)) << records << " -> " << err;
    }
    // NUL padding after the last record is tolerated
    auto listed = members_of(list(pax(pax_record("path", "p") + std::string(20, '\0')) + member("m") + kEnd));
    EXPECT_EQ(listed, (std::vector<Listed>{{"p", '0', 0}}));
}

TEST(TarHeaders, OversizedLongNameFailsWithoutReadingIt) {
    HoleySource src;
    src.parts.push_back(header("././@LongLink", 'L', octal(kMaxExtendedPath + 1, 12), Magic::Gnu));
    src.parts.push_back(std::uint64_t(kMaxExtendedPath + 512));
    EXPECT_EQ(error_of(list(src)), "io error: GNU long name of 1048577 bytes exceeds the limit of 1048576 bytes");
}

// ----- checksums and the end of the archive

TEST(TarHeaders, Checksums) {
    // A sum over signed bytes, as old writers made it, is accepted.
    std::string h = header("caf\xc3\xa9", '0', octal(0, 12));
    long sum = 0;
    std::memset(h.data() + 148, ' ', 8);
    for (char c : h) sum += static_cast<signed char>(c);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06lo", sum);
    std::memcpy(h.data() + 148, buf, 7);
    EXPECT_EQ(members_of(list(h + kEnd)).size(), 1u);

    std::string bad = header("x", '0', octal(0, 12));
    bad[0] = 'y';
    EXPECT_TRUE(error_of(list(bad + kEnd)).starts_with("io error: tar header checksum mismatch")) << error_of(list(bad));
    std::string blank = header("x", '0', octal(0, 12));
    std::memset(blank.data() + 148, ' ', 8);
    EXPECT_TRUE(error_of(list(blank + kEnd)).starts_with("io error: tar header checksum mismatch"));
    std::string garbage = header("x", '0', octal(0, 12));
    std::memcpy(garbage.data() + 148, "zz\0", 3);
    EXPECT_TRUE(error_of(list(garbage + kEnd)).starts_with("io error: invalid checksum field"));
}

TEST(TarEnds, WhereTheArchiveStops) {
    const std::string m = member("a", "data");
    // the first zero block ends it, whatever follows
    EXPECT_EQ(members_of(list(m + std::string(512, '\0') + "garbage")).size(), 1u);
    // so does the end of the stream on a block boundary, even right after member data
    EXPECT_EQ(members_of(list(m)).size(), 1u);
    EXPECT_TRUE(members_of(list("")).empty());

    const std::string cut_header = "io error: unexpected end of archive inside a tar header block";
    const std::string cut_data = "io error: unexpected end of archive inside the data of a tar member";
    EXPECT_EQ(error_of(list(m + std::string(100, '\0'))), cut_header);
    EXPECT_EQ(error_of(list(std::string("abc"))), cut_header);
    EXPECT_EQ(error_of(list(m.substr(0, 514))), cut_data);   // data cut short
    EXPECT_EQ(error_of(list(m.substr(0, 516))), cut_data);   // data whole, padding cut short
    EXPECT_EQ(error_of(list(pax(pax_record("path", "p")).substr(0, 520))), cut_data);
    EXPECT_EQ(error_of(list(member("././@LongLink", "name", 'L', Magic::Gnu).substr(0, 514))), cut_data);
}

// ----- the two byte sources

TEST(TarSources, PlainFileSkipsWhatItHoldsAndFailsLikeReadingPastTheEnd) {
    // Members far apart and packed together, read through the file source.
    std::string archive;
    std::vector<Listed> expected;
    for (int i = 0; i < 40; ++i) {
        std::size_t size = i % 3 == 0 ? 300000 + i : i * 7;
        archive += member("m" + std::to_string(i), std::string(size, 'd'));
        expected.push_back({"m" + std::to_string(i), '0', size});
    }
    EXPECT_EQ(members_of(list_file(archive + kEnd)), expected);

    // A member cut short fails with the same text from a file, from memory and through gzip.
    std::string cut = member("big", std::string(5000, 'd')).substr(0, 3000);
    std::string from_file = error_of(list_file(cut));
    EXPECT_EQ(from_file, "io error: unexpected end of archive inside the data of a tar member");
    EXPECT_EQ(error_of(list(cut)), from_file);
    EXPECT_EQ(error_of(list_gzip(gzip(cut))), from_file);
    // A size that no file can hold
    std::string huge = header("huge", '0', "\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff"s);
    EXPECT_EQ(error_of(list_file(huge + "abc")), from_file);
}

TEST(TarSources, GzipMembersAndTrailingBytes) {
    std::string first = member("a", "1") + member("b", "22");
    std::string second = member("c", "333") + kEnd;
    std::vector<Listed> all = {{"a", '0', 1}, {"b", '0', 2}, {"c", '0', 3}};
    // an archive split over two gzip members reads as one, as gzip -d gives it
    EXPECT_EQ(members_of(list_gzip(gzip(first) + gzip(second))), all);
    // bytes after the last member that start no other one are ignored
    EXPECT_EQ(members_of(list_gzip(gzip(first + second) + std::string(100, '\0'))), all);
    EXPECT_EQ(members_of(list_gzip(gzip(first + second) + "junk")), all);
}

TEST(TarSources, GzipFaultsSurfaceWhenTheirBytesAreNeeded) {
    std::string tar = member("a", "1") + kEnd;
    // Raw deflate data that ends in a block of the reserved type: zlib fails on it.
    std::string open = gzip(tar, Z_FULL_FLUSH);
    const std::string bad_block = "\x07\xff\xff\xff";
    // past the end of the archive: never needed, never reported
    EXPECT_EQ(members_of(list_gzip(open + bad_block)).size(), 1u);
    // before it: the read that meets it fails
    std::string open_early = gzip(member("a", "1"), Z_FULL_FLUSH);
    EXPECT_EQ(error_of(list_gzip(open_early + bad_block)), "io error: corrupt gzip stream: invalid block type");

    // a stream cut short, and a damaged trailer, once the reader needs what lies beyond
    std::string whole = gzip(member("a", std::string(2000, 'x')) + member("b"));
    EXPECT_EQ(error_of(list_gzip(whole.substr(0, whole.size() - 8))), "io error: gzip stream ended unexpectedly");
    std::string bad_crc = whole;
    bad_crc[bad_crc.size() - 8] ^= 1;
    EXPECT_EQ(error_of(list_gzip(bad_crc)), "io error: corrupt gzip stream: incorrect data check");
    std::string bad_method = whole;
    bad_method[2] = 7;
    EXPECT_EQ(error_of(list_gzip(bad_method)), "io error: corrupt gzip stream: unknown compression method");
}

// ----- the Icepak record over streams no file could hold

TEST(IcepakTar, SizesSaturateAndTheBudgetHoldsEntries) {
    const std::uint64_t half = std::uint64_t(1) << 63;
    HoleySource src;
    for (const char* name : {"P/a", "P/b", "P/c"}) {
        src.parts.push_back(header(name, '0', "\x80\0\0\0\x80\0\0\0\0\0\0\0"s));
        src.parts.push_back(half);
    }
    src.parts.push_back(kEnd);
    auto rec = parsers::read_icepak_tar(src, 1000);
    ASSERT_TRUE(rec.has_value()) << rec.error().message();
    EXPECT_EQ(rec->uncompressed_bytes, UINT64_MAX);
    EXPECT_EQ(rec->entries.size(), 3u);
    EXPECT_EQ(rec->entries[2].bytes, half);
}

TEST(IcepakTar, BudgetCountsNameBytesAndStoredEntries) {
    std::string archive = member("Proj/aaaa") + member("Proj/bbbbbbbb") + member("Proj/c") + kEnd;
    MemorySource src(archive);
    auto rec = parsers::read_icepak_tar(src, 16);  // 9 + 13 does not fit; 9 + 6 does
    ASSERT_TRUE(rec.has_value());
    ASSERT_EQ(rec->entries.size(), 2u);
    EXPECT_EQ(rec->entries[1].name, "Proj/c");
    EXPECT_TRUE(rec->truncated);
    EXPECT_EQ(rec->entry_count, 3u);

    // Empty names cost no bytes; the list still holds at most one entry per budget byte.
    std::string dots;
    for (int i = 0; i < 10; ++i) dots += member("./", "", '5');
    MemorySource src2(dots + kEnd);
    rec = parsers::read_icepak_tar(src2, 4);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->entries.size(), 4u);
    EXPECT_EQ(rec->directory_count, 10u);
    EXPECT_TRUE(rec->truncated);
}
