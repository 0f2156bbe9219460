/*
 * Tests the ZIP reader by building archives byte by byte in memory, writing each to a temporary
 * file and opening it through Archive::open. The archive file is removed at once while the open
 * descriptor still reads it. The builder writes each member's local header and data, then the
 * central directory, then an optional ZIP64 end record with its locator, and last the classic end
 * record. Offsets are counted from the archive's own first byte, so bytes put in front of it shift
 * every recorded position. Tests cover name decoding, repeated names, ZIP64 values, refusal of
 * damaged directories, checks made while reading member data, and Deflate64 members made from
 * literal-only deflate streams.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "core/support/zip_archive.hpp"

using namespace korvane::zip;

// The fixtures name only the fields of a member that differ from a plain stored one.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Little-endian, low byte first: 0x0403 is written as 03 04, and bits above the low 16 are
// dropped.
void put16(std::string& s, std::uint32_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
}
// Low half first, so 0x04034b50 comes out as the bytes "PK\3\4".
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
// The low 32 bits come first, as ZIP64 fields require.
void put64(std::string& s, std::uint64_t v) {
    put32(s, std::uint32_t(v));
    put32(s, std::uint32_t(v >> 32));
}
// zlib's crc32 seeded with 0 gives the CRC-32 that ZIP headers record; the size is cast to uInt,
// so inputs must fit in it.
std::uint32_t crc(const std::string& s) { return std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size()))); }

// Extra field with id 0x7075, a data size of 5 + name length (one version byte and four CRC
// bytes), then the name; for "z" the field is 4 + 5 + 1 = 10 bytes. `name_crc` is compared against
// the raw header name, and `version` lets a case write an unsupported version.
std::string unicode_path_field(const std::string& utf8, std::uint32_t name_crc, unsigned version = 1) {
    std::string f;
    put16(f, 0x7075);
    put16(f, std::uint32_t(5 + utf8.size()));
    f.push_back(char(version));
    put32(f, name_crc);
    f += utf8;
    return f;
}

// One member as written, stored unless `method` says otherwise; the fields left empty are
// derived from the decoded data (`plain` when the data is compressed).
struct Entry {
    // Raw name bytes, written unchanged into both headers.
    std::string name;
    // Bytes as stored in the archive; these are compressed when `method` is not 0.
    std::string data;
    std::uint16_t flags = 0;
    std::string extra;              // central-directory extra area
    bool zip64_sizes = false;       // sizes and offset saturated, given in a 0x0001 field
    // Replaces the CRC computed from the decoded data, so a mismatch can be written.
    std::optional<std::uint32_t> crc_override;
    // Replaces the decoded length as the recorded uncompressed size.
    std::optional<std::uint64_t> usize_override;
    std::uint16_t method = 0;
    std::optional<std::string> plain;
};

// `sector` is the ZIP64 end record's extensible data sector.
std::string build_zip(const std::vector<Entry>& entries, bool zip64_end = false, const std::string& sector = "") {
    // `out` collects local headers and data; `dir` collects central records and is appended once
    // all members are written.
    std::string out, dir;
    for (const auto& e : entries) {
        // The offset is relative to the archive's start and truncated to 32 bits; a prefix added
        // later is not counted.
        std::uint32_t offset = std::uint32_t(out.size());
        const std::string& plain = e.plain ? *e.plain : e.data;
        std::uint32_t c = e.crc_override.value_or(crc(plain));
        std::uint64_t usize = e.usize_override.value_or(plain.size());
        // The local header saturates sizes above 0xFFFFFFFF: 5 << 32 is written as 0xFFFFFFFF.
        std::uint32_t usize32 = std::uint32_t(std::min<std::uint64_t>(usize, 0xFFFFFFFF));
        // The local header's fixed part is 30 bytes (signature, version 20, flags, method, zero
        // time and date, CRC, two sizes, two lengths), with no extra field, then the name and
        // data.
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put32(out, 0);
        put32(out, c);
        // The compressed size here is never saturated, even when `zip64_sizes` is set.
        put32(out, std::uint32_t(e.data.size()));
        put32(out, usize32);
        put16(out, std::uint32_t(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.data;

        std::string extra = e.extra;
        // The 0x0001 field goes before any given extra. Its 24 bytes are three 8-byte values in
        // the order uncompressed size, compressed size, local header offset.
        if (e.zip64_sizes) {
            std::string z;
            put16(z, 0x0001);
            put16(z, 24);
            put64(z, usize);
            put64(z, e.data.size());
            put64(z, offset);
            extra = z + extra;
        }
        // The central record's fixed part is 46 bytes; comment length, disk number and attributes
        // are all 0.
        put32(dir, 0x02014b50);
        put16(dir, 45);
        put16(dir, 45);
        put16(dir, e.flags);
        put16(dir, e.method);
        put32(dir, 0);
        put32(dir, c);
        // With `zip64_sizes`, both sizes and the offset read 0xFFFFFFFF, so the reader has to take
        // them from the 0x0001 field.
        put32(dir, e.zip64_sizes ? 0xFFFFFFFF : std::uint32_t(e.data.size()));
        put32(dir, e.zip64_sizes ? 0xFFFFFFFF : usize32);
        put16(dir, std::uint32_t(e.name.size()));
        put16(dir, std::uint32_t(extra.size()));
        put16(dir, 0);
        put16(dir, 0);
        put16(dir, 0);
        put32(dir, 0);
        put32(dir, e.zip64_sizes ? 0xFFFFFFFF : offset);
        dir += e.name;
        dir += extra;
    }
    std::uint64_t cd_offset = out.size();
    out += dir;
    // The size field counts the bytes after itself: 44 fixed bytes plus the sector. The locator
    // that follows gives disk 0, the record's offset and 1 disk in total.
    if (zip64_end) {
        std::uint64_t rec = out.size();
        put32(out, 0x06064b50);
        put64(out, 44 + sector.size());
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, dir.size());
        put64(out, cd_offset);
        out += sector;
        put32(out, 0x07064b50);
        put32(out, 0);
        // Like every other offset here, it is counted from the archive's start, so a prefix shifts
        // it too.
        put64(out, rec);
        put32(out, 1);
    }
    // The classic end record is 22 bytes with no comment, so it always ends the archive. With
    // `zip64_end`, its counts, size and offset saturate and point the reader to the ZIP64 record.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64_end ? 0xFFFF : std::uint32_t(entries.size()));
    put16(out, zip64_end ? 0xFFFF : std::uint32_t(entries.size()));
    put32(out, zip64_end ? 0xFFFFFFFF : std::uint32_t(dir.size()));
    put32(out, zip64_end ? 0xFFFFFFFF : std::uint32_t(cd_offset));
    put16(out, 0);
    return out;
}

// Deflate without matches: a stream of literals alone reads the same as Deflate64, which
// differs only in its lengths and distances. With Z_SYNC_FLUSH the stream stops, byte-aligned,
// before any final block.
std::string literals_only_deflate(const std::string& text, int flush = Z_FINISH) {
    // The z_stream is zero-initialised, so zlib uses its default allocators. Negative window bits
    // give raw deflate without the zlib header, as ZIP stores it. Z_HUFFMAN_ONLY forbids matches.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_HUFFMAN_ONLY), Z_OK);
    // deflateBound is an upper bound for the whole input, so one deflate call fits everything; the
    // string is then cut to total_out.
    std::string out(deflateBound(&z, uLong(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    // Z_FINISH must report Z_STREAM_END, all input consumed; a flush returns Z_OK with the stream
    // left open.
    EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Deterministic text, long enough with large counts to span many deflate blocks.
std::string numbered_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + " of the member\n";
    return text;
}

// The process id and a running counter keep names distinct between tests and between processes
// running at once.
std::string write_temp(const std::string& bytes) {
    static int counter = 0;
    std::string path = testing::TempDir() + "korvane_zip_" + std::to_string(::getpid()) + "_" +
                       std::to_string(counter++) + ".zip";
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

Archive open_bytes(const std::string& bytes) {
    std::string path = write_temp(bytes);
    auto a = Archive::open(path);
    std::remove(path.c_str());  // the open descriptor keeps the data readable
    // GoogleTest reports an escaping exception as this test's failure; going on would read an empty result.
    if (!a) throw std::runtime_error("the archive did not open: " + a.error());
    return std::move(*a);
}

// Returns an empty string if the archive opened after all, so any search for an expected message
// fails too.
std::string open_error(const std::string& bytes) {
    std::string path = write_temp(bytes);
    auto a = Archive::open(path);
    std::remove(path.c_str());
    EXPECT_FALSE(a.has_value());
    return a ? std::string() : a.error();
}

}  // namespace

TEST(ZipNames, Cp437CoversTheHighHalf) {
    EXPECT_EQ(cp437_to_utf8("plain/Name_1.txt"), "plain/Name_1.txt");
    EXPECT_EQ(cp437_to_utf8("\x80\x81\x9B\x9E"), "\u00C7\u00FC\u00A2\u20A7");
    EXPECT_EQ(cp437_to_utf8("\xB0\xC5\xDB\xE1\xE3"), "\u2591\u253C\u2588\u00DF\u03C0");
    EXPECT_EQ(cp437_to_utf8("\xEC\xF9\xFB\xFE\xFF"), "\u221E\u2219\u221A\u25A0\u00A0");
    // Every high byte maps to exactly one non-ASCII character.
    for (int b = 0x80; b <= 0xFF; ++b) {
        std::string out = cp437_to_utf8(std::string(1, char(b)));
        EXPECT_GE(out.size(), 2u) << b;
        // 0xC2 is the lowest lead byte of a multi-byte UTF-8 sequence, so an output beginning
        // there is neither ASCII nor an overlong form.
        EXPECT_GE(static_cast<unsigned char>(out[0]), 0xC2) << b;
    }
}

TEST(ZipNames, DecodingByFlagAndUnicodePathField) {
    const std::string raw_cp437 = "caf\x82";  // "café" in code page 437
    const std::string utf8 = "caf\xC3\xA9";
    struct Case {
        const char* what;
        std::string raw;
        std::uint16_t flags;
        std::string extra;
        std::string expected;
    } cases[] = {
        {"cp437 without the flag", raw_cp437, 0, "", utf8},
        {"utf-8 with bit 11", utf8, 0x0800, "", utf8},
        {"invalid utf-8 with bit 11 is replaced", "a\xFF" "b", 0x0800, "", "a\xEF\xBF\xBD" "b"},
        {"utf-8 bytes without the flag read as cp437", utf8, 0, "", "caf\u251C\u2310"},
        {"valid 0x7075 wins over cp437", "x\x82", 0, unicode_path_field("\xC3\xBC", crc("x\x82")), "\xC3\xBC"},
        {"valid 0x7075 wins over bit 11", "abc", 0x0800, unicode_path_field("z", crc("abc")), "z"},
        {"0x7075 with a wrong CRC is ignored", raw_cp437, 0, unicode_path_field("other", crc("x")), utf8},
        {"0x7075 of another version is ignored", raw_cp437, 0, unicode_path_field("other", crc(raw_cp437), 2), utf8},
        {"0x7075 with invalid utf-8 is ignored", raw_cp437, 0, unicode_path_field("\xFF", crc(raw_cp437)), utf8},
        {"0x7075 after another field", raw_cp437, 0,
         std::string("\x0A\x00\x02\x00zz", 6) + unicode_path_field("ok", crc(raw_cp437)), "ok"},
        {"truncated 0x7075 is ignored", raw_cp437, 0, unicode_path_field("ok", crc(raw_cp437)).substr(0, 7), utf8},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_member_name(c.raw, c.flags, c.extra), c.expected) << c.what;
}

TEST(ZipArchive, RepeatedNamesGiveOneMemberAtTheFirstPlaceWithTheLastRecord) {
    // "ü" once as code page 437 and once as flagged UTF-8: one decoded name, so one member.
    Archive a = open_bytes(build_zip({
        {.name = "a", .data = "first a"},
        {.name = "\x81", .data = "cp437"},
        {.name = "b", .data = "b data"},
        {.name = "a", .data = "second a, longer"},
        {.name = "\xC3\xBC", .data = "utf8", .flags = 0x0800},
        {.name = "a", .data = "third a"},
    }));
    // Byte 0x81 in code page 437 and the flagged "\xC3\xBC" decode to the same name, so six
    // records collapse to three members, ordered by where each name first appears.
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a.member(0).name, "a");
    EXPECT_EQ(a.member(1).name, "\xC3\xBC");
    EXPECT_EQ(a.member(2).name, "b");
    EXPECT_EQ(a.member(0).uncompressed_size, 7u);
    // Reading uses the data of the last record with that name.
    EXPECT_EQ(a.read_member(0, 100).value(), "third a");
    EXPECT_EQ(a.read_member(1, 100).value(), "utf8");
    EXPECT_EQ(a.read_member(2, 100).value(), "b data");
}

TEST(ZipArchive, Zip64EndRecordAndExtraField) {
    Archive a = open_bytes(build_zip({{.name = "dir/", .data = ""}, {.name = "big", .data = "0123456789", .zip64_sizes = true}},
                                     /*zip64_end=*/true));
    ASSERT_EQ(a.size(), 2u);
    // A name ending in '/' marks a directory.
    EXPECT_TRUE(a.member(0).is_directory);
    EXPECT_FALSE(a.member(1).is_directory);
    EXPECT_EQ(a.member(1).compressed_size, 10u);
    EXPECT_EQ(a.member(1).uncompressed_size, 10u);
    EXPECT_EQ(a.read_member(1, 100).value(), "0123456789");
}

TEST(ZipArchive, DamagedDirectoriesAreRefused) {
    std::string good = build_zip({{.name = "a", .data = "x"}, {.name = "b", .data = "y"}});
    std::string wrong_count = good;
    // In a comment-free end record, size - 12 is offset 10, the low byte of the total entry count.
    wrong_count[wrong_count.size() - 12] = 3;  // total entries 3 instead of 2
    std::string bad_zip64 = build_zip({{.name = "big", .data = "x", .zip64_sizes = true}});
    // Drop the 0x0001 field's content by renaming its id: the saturated values stay unexplained.
    bad_zip64[bad_zip64.find(std::string("\x01\x00\x18\x00", 4))] = 0x09;
    struct Case {
        const char* what;
        std::string bytes;
        const char* expect;
    } cases[] = {
        {"no end record", "not a zip archive at all, just text", "end of central directory not found"},
        {"too short", "PK", "end of central directory not found"},
        {"directory cut short", good.substr(0, good.size() - 22 - 10) + good.substr(good.size() - 22), "outside the archive"},
        {"count disagrees", wrong_count, "announces 3"},
        {"missing ZIP64 values", bad_zip64, "ZIP64 extra field"},
    };
    for (const auto& c : cases) EXPECT_NE(open_error(c.bytes).find(c.expect), std::string::npos) << c.what;
}

TEST(ZipArchive, MemberDataChecks) {
    Archive a = open_bytes(build_zip({
        {.name = "ok", .data = "hello"},
        {.name = "badcrc", .data = "hello", .crc_override = 1234},
        {.name = "longer", .data = "hello world", .usize_override = 5},
        {.name = "shorter", .data = "hi", .usize_override = 5},
        {.name = "secret", .data = "x", .flags = 1},
    }));
    EXPECT_EQ(a.read_member(0, 100).value(), "hello");

    // A limit of 4 is below the 5 bytes of "hello", so the read fails at the data stage.
    auto limited = a.read_member(0, 4);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().stage, ReadError::Stage::Data);
    EXPECT_NE(limited.error().message.find("\"ok\" is larger than 4 bytes"), std::string::npos);

    struct Case {
        std::size_t index;
        ReadError::Stage stage;
        const char* expect;
    } cases[] = {
        {1, ReadError::Stage::Data, "CRC-32 mismatch in member \"badcrc\""},
        {2, ReadError::Stage::Data, "more than its recorded size of 5 bytes"},
        {3, ReadError::Stage::Data, "holds 2 bytes where its recorded size is 5"},
        {4, ReadError::Stage::Open, "member \"secret\" is encrypted"},
    };
    for (const auto& c : cases) {
        auto r = a.read_member(c.index, 100);
        ASSERT_FALSE(r) << c.expect;
        EXPECT_EQ(r.error().stage, c.stage) << c.expect;
        EXPECT_NE(r.error().message.find(c.expect), std::string::npos) << r.error().message;
    }
    EXPECT_FALSE(a.open_member(4));
    EXPECT_TRUE(a.open_member(1));  // opening reads the header only, not the bad data

    // A sink may stop early without an error.
    std::string got;
    // Returning false from the sink ends streaming without an error; here the five bytes arrive
    // before it stops.
    auto s = a.stream_member(0, [&](const char* p, std::size_t n) {
        got.append(p, n);
        return false;
    });
    EXPECT_TRUE(s);
    EXPECT_EQ(got, "hello");
}

TEST(ZipArchive, DataInFrontOfTheArchiveShiftsEveryOffset) {
    // A self-extractor's stub: the archive is copied behind it with its offsets unchanged.
    const std::string stub = "#!/bin/sh\nexit 0\n" + std::string(300, '\0');
    // The ZIP64 end record may carry an extensible data sector, which makes it longer than its
    // usual 56 bytes; this one even holds the record's signature.
    for (std::string shape : {"plain", "ZIP64", "ZIP64 with a sector"}) {
        SCOPED_TRACE(shape);
        bool zip64 = shape != "plain";
        // Searching back from the locator meets this copy of the signature before the record's
        // real one.
        std::string sector = shape == "ZIP64 with a sector" ? std::string("PK\x06\x06", 4) + std::string(40, 's') : "";
        std::string zip = build_zip({{.name = "dir/", .data = ""},
                                     {.name = "a.txt", .data = "first member"},
                                     {.name = "b.bin", .data = "0123456789", .zip64_sizes = zip64}},
                                    zip64, sector);
        Archive a = open_bytes(stub + zip);
        ASSERT_EQ(a.size(), 3u);
        EXPECT_TRUE(a.member(0).is_directory);
        // The stub, the 30-byte header of "dir/" and its 4-byte name, with no data, come before
        // the header of "a.txt".
        EXPECT_EQ(a.member(1).local_header_offset, stub.size() + 30 + 4);
        EXPECT_EQ(a.member(2).uncompressed_size, 10u);
        EXPECT_EQ(a.read_member(0, 100).value(), "");
        EXPECT_EQ(a.read_member(1, 100).value(), "first member");
        EXPECT_EQ(a.read_member(2, 100).value(), "0123456789");
    }
}

TEST(ZipArchive, DataInFrontThatTheDirectoryDoesNotMatchIsRefused) {
    const std::string stub(300, 'x');
    std::string plain = build_zip({{.name = "a", .data = "x"}, {.name = "b", .data = "y"}});
    std::string zip64 = build_zip({{.name = "a", .data = "x"}, {.name = "b", .data = "y", .zip64_sizes = true}}, true);
    auto no_first_record = [&](std::string z) {
        // Breaking the first central signature leaves no record at the place the shifted offsets
        // point to.
        z[z.find("PK\x01\x02")] = 'Q';
        return stub + z;
    };
    // The ZIP64 end record's directory offset 10 short: its directory would start 10 bytes
    // further than its record's own shift allows.
    std::string other_shift = zip64;
    std::size_t end64 = other_shift.find("PK\x06\x06");
    // Offset 48 of the ZIP64 end record is the low byte of the directory offset; here 64 becomes
    // 54.
    other_shift[end64 + 48] = char(other_shift[end64 + 48] - 10);
    other_shift = stub + std::string(10, 'x') + other_shift;
    struct Case {
        const char* what;
        std::string bytes;
        const char* expect;
    } cases[] = {
        {"no record at the shifted place", no_first_record(plain),
         "the central directory holds 0 records where its end record announces 2"},
        {"ZIP64: no record at the shifted place", no_first_record(zip64), "damaged ZIP64 end of central directory record"},
        {"ZIP64: the directory and its end record shifted differently", other_shift,
         "damaged ZIP64 end of central directory record"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_error(c.bytes), c.expect) << c.what;

    // A local header offset near the top of the range stays past the end when shifted, rather
    // than wrapping round to the start of the file, where a copy of the member's header waits.
    std::string far = zip64;
    // Searching from position 1 skips member "a"'s header at 0 and finds "b"'s.
    std::size_t b_local = far.find("PK\x03\x04", 1);
    // The copy is b's 30-byte header, its one-byte name and one byte of data.
    std::string decoy = far.substr(b_local, 30 + 1 + 1);
    std::size_t field = far.find(std::string("\x01\x00\x18\x00", 4));
    // Adding the 300-byte stub to this value wraps it to 0 modulo 2^64.
    std::uint64_t wraps_to_zero = 0 - std::uint64_t(stub.size());
    // The offset is the third value in the field: 4 header bytes plus 16 for the two sizes.
    for (int i = 0; i < 8; ++i) far[field + 4 + 16 + i] = char(wraps_to_zero >> (8 * i));
    // The copy replaces the start of the stub, whose length stays 300, so the file begins with a
    // valid-looking header of "b".
    Archive a = open_bytes(decoy + stub.substr(decoy.size()) + far);
    auto r = a.open_member(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "damaged local header of member \"b\"");
}

TEST(ZipArchive, Deflate64MemberOfAFileShortenedAfterOpening) {
    // Another process may shorten the file between opening and reading: the read fails
    // instead of ending the process.
    const std::string text = numbered_lines(20000);
    std::string path = write_temp(build_zip(
        {{.name = "d64", .data = literals_only_deflate(text), .method = kDeflate64, .plain = text}}));
    auto a = Archive::open(path);
    ASSERT_TRUE(a) << a.error();
    // The first read succeeds, so the later failure comes only from the shortened file.
    EXPECT_EQ(a->read_member(0, 1 << 20).value(), text);
    // Cutting the file to 1000 bytes leaves most of the member's data beyond the end.
    ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
    std::remove(path.c_str());
    auto r = a->read_member(0, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, ReadError::Stage::Data);
    EXPECT_EQ(r.error().message, "the archive ends inside member data in member \"d64\"");
}

TEST(ZipArchive, Deflate64MemberRecordedPast4GiB) {
    // The decoder is told the ZIP64 size; the sink stops long before the recorded end.
    const std::string text = numbered_lines(20000);
    Archive a = open_bytes(build_zip({{.name = "huge", .data = literals_only_deflate(text), .zip64_sizes = true,
                                       .usize_override = 5ull << 32, .method = kDeflate64, .plain = text}}));
    ASSERT_EQ(a.member(0).uncompressed_size, 5ull << 32);
    std::string got;
    auto s = a.stream_member(0, [&](const char* p, std::size_t n) {
        got.append(p, n);
        return false;
    });
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_FALSE(got.empty());
    // Whatever arrived before the sink stopped must be a prefix of the text.
    EXPECT_EQ(got, text.substr(0, got.size()));
}

TEST(ZipArchive, Deflate64StreamMustEndWithItsFinalBlockAtTheRecordedSize) {
    // The data stops, byte-aligned, after a block that is not the last; what follows decides.
    const std::string text = numbered_lines(2000);
    // A sync flush ends in an empty stored block, leaving the stream byte-aligned with no final
    // block.
    const std::string flushed = literals_only_deflate(text, Z_SYNC_FLUSH);
    const std::string final_empty_block = "\x03";  // fixed codes, holding nothing but the end code
    struct Case {
        const char* what;
        std::string data;
        const char* expect;  // empty: the member reads
    } cases[] = {
        {"an empty final block", flushed + final_empty_block + '\0', ""},
        {"an empty final block without its last byte", flushed + final_empty_block,
         "truncated Deflate64 data in member \"d64\""},
        {"a block of the reserved type", flushed + "\xff", "invalid Deflate64 data in member \"d64\""},
    };
    for (const auto& c : cases) {
        Archive a = open_bytes(build_zip({{.name = "d64", .data = c.data, .method = kDeflate64, .plain = text}}));
        auto r = a.read_member(0, 1 << 20);
        // An empty expected message marks the case that must read back the whole text.
        if (*c.expect == '\0') {
            EXPECT_EQ(r.value_or("(failed)"), text) << c.what;
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().stage, ReadError::Stage::Data) << c.what;
        EXPECT_EQ(r.error().message, c.expect) << c.what;
    }
}
