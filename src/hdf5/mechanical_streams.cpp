// Decoders of the Mechanical named streams. None of them fails: what cannot be read leaves its
// fields empty.

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <map>

#include "core/support/text.hpp"
#include "hdf5/mechanical.hpp"

namespace korvane::hdf5 {

namespace {

// One or more ASCII digits, optionally after "+", within [0, max].
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    // Digits only, with an optional single "+"; "-", a lone "+" and spaces all fail. The overflow
    // test runs before each step: with max 4294967295 and v 429496729, digit 5 passes because
    // (max-5)/10 is 429496729, giving exactly max, while digit 6 fails because (max-6)/10 is
    // 429496728.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The callers pass scalar values up to U+10FFFF, and decode_utf16le never passes a surrogate. For
// example, U+00E9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A piece that is empty after trimming yields no value, so a version field is absent rather than
// set to "".
std::optional<std::string> non_empty_trimmed(std::string_view piece) {
    std::string_view t = text::trim_unicode(piece);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// std::unique drops only adjacent duplicates, so the sort must come first.
void sort_unique(std::vector<std::string>& v) {
    std::stable_sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A name that is a path ("C:\Models\bracket", "a/b", "D:") keeps only its last part.
std::string category_name(std::string_view name) {
    // A name is left as it is unless it contains a separator or its second character is ':'.
    // "C:\Models\bracket" becomes "bracket", "D:" stays "D:", and a name ending in a separator
    // yields an empty string.
    if (name.find_first_of("/\\") == std::string_view::npos && !(name.size() > 1 && name[1] == ':'))
        return std::string(name);
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    std::size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Inflates a zlib stream into at most `cap` bytes. None on a data error; input that ends
// early is no error.
std::optional<std::string> inflate_capped(std::string_view in, std::uint64_t cap) {
    // The zero-initialised stream leaves zalloc, zfree and opaque null, which inflateInit needs
    // for zlib's default allocator. Input goes in pieces of at most 2^30 bytes because avail_in is
    // a 32-bit uInt. Output grows by at most 1 MiB per call and is then shrunk back to what was
    // written. With cap 2.5 MiB, the calls get 1 MiB, 1 MiB and 0.5 MiB of room, so the result
    // never exceeds cap.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    std::size_t in_left = in.size();
    int rc = Z_OK;
    // Once the input is used up, the inflater may still hold decoded bytes that found no room
    // in the last output block: it is called until it reports that it can make no progress.
    while (rc == Z_OK && out.size() < cap) {
        if (zs.avail_in == 0 && in_left > 0) {
            zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
            in_left -= zs.avail_in;
        }
        std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(cap - out.size(), 1u << 20));
        std::size_t have = out.size();
        out.resize(have + room);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
        zs.avail_out = static_cast<uInt>(room);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(have + (room - zs.avail_out));
    }
    inflateEnd(&zs);
    // Z_BUF_ERROR: no progress was possible, the input ended before the stream did.
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) return std::nullopt;
    return out;
}

// Matched against the lower-cased run, so "PART.STEP" counts too.
constexpr std::string_view kGeometrySuffixes[] = {".step", ".stp", ".iges", ".igs", ".x_t", ".x_b", ".scdoc"};

bool is_printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// A run is a maximal stretch of printable ASCII. Spaces are printable, so "see part.step" is kept
// whole, because only a path separator cuts it. Each hit appends to `out` without clearing it.
void scan_geometry_runs(std::string_view data, std::vector<std::string>& out) {
    std::size_t i = 0;
    while (i < data.size()) {
        if (!is_printable(static_cast<unsigned char>(data[i]))) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < data.size() && is_printable(static_cast<unsigned char>(data[i]))) ++i;
        std::string_view run = data.substr(start, i - start);
        // The shortest suffix is four characters, so a shorter run cannot match. `i` is already
        // past the run, so `continue` moves on.
        if (run.size() < 4) continue;
        std::string lower = text::to_ascii_lower(run);
        bool geometry = std::any_of(std::begin(kGeometrySuffixes), std::end(kGeometrySuffixes),
                                    [&](std::string_view s) { return lower.ends_with(s); });
        if (!geometry) continue;
        std::string name(run);
        std::replace(name.begin(), name.end(), '\\', '/');
        std::size_t slash = name.rfind('/');
        out.push_back(slash == std::string::npos ? name : name.substr(slash + 1));
    }
}

// Compares only the file-type bits; a failed stat, such as a missing path, gives false.
bool stat_is(const std::string& path, mode_t kind) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

}  // namespace

// Only the first "UsedSize" attribute is looked at. Its text must have value_text's "U64(n)" form;
// any other form falls back to the element count. Shape {3, 4} gives 12, and an empty shape gives
// 1.
std::uint64_t dataset_used_bytes(const Hdf5DatasetInfo& dataset) {
    for (const auto& a : dataset.attributes) {
        if (a.name != "UsedSize") continue;
        std::string_view v = a.value;
        if (v.starts_with("U64(") && v.ends_with(")")) {
            if (auto n = parse_unsigned(v.substr(4, v.size() - 5), std::numeric_limits<std::uint64_t>::max())) return *n;
        }
        break;
    }
    std::uint64_t count = 1;
    for (std::uint64_t extent : dataset.shape) count *= extent;  // wraps, as a count of this kind does
    return count;
}

// A final odd byte is dropped by the integer division. Bytes 3D D8 00 DE give units 0xD83D and
// 0xDE00, which combine into 0x10000 + (0x3D << 10) + 0 = U+1F600. A lone low surrogate goes to
// the last branch.
std::string decode_utf16le(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() / 2);
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        char32_t u = unit(i);
        if (u < 0xD800 || u > 0xDFFF) {
            append_utf8(out, u);
        } else if (u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else {
            append_utf8(out, 0xFFFD);  // the unit after an unpaired high surrogate is decoded afresh
        }
    }
    return out;
}

// Leading and trailing NULs and bars are stripped. Inner empty pieces are kept, so positions still
// count: "|A|x|B|y|C|" gives A, B and C. `pieces` always has at least one entry, even for empty
// text, so pieces[0] is always there.
VersionTexts parse_version_texts(std::string_view text) {
    auto edge = [](char c) { return c == '\0' || c == '|'; };
    while (!text.empty() && edge(text.front())) text.remove_prefix(1);
    while (!text.empty() && edge(text.back())) text.remove_suffix(1);
    std::vector<std::string_view> pieces;
    for (;;) {
        std::size_t bar = text.find('|');
        pieces.push_back(text.substr(0, bar));
        if (bar == std::string_view::npos) break;
        text.remove_prefix(bar + 1);
    }
    VersionTexts v;
    v.database_format_version = non_empty_trimmed(pieces[0]);
    if (pieces.size() >= 3) v.mechanical_version = non_empty_trimmed(pieces[2]);
    if (pieces.size() >= 5) v.release_kind = non_empty_trimmed(pieces[4]);
    return v;
}

// Each NUL-separated piece is split at its first three commas. The second field must be a valid
// 32-bit number but is not kept, and the rest, commas included, is the name: "|,12,400,Solid,
// part" gives type 400 and name "Solid, part". A piece that does not fit this form is skipped.
std::vector<MechanicalObject> parse_object_inventory(std::string_view text) {
    constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
    std::vector<MechanicalObject> objects;
    for (;;) {
        std::size_t nul = text.find('\0');
        std::string_view piece = text::trim_unicode(text.substr(0, nul));
        std::string_view fields[3];
        bool ok = true;
        for (auto& f : fields) {
            std::size_t comma = piece.find(',');
            if (comma == std::string_view::npos) {
                ok = false;
                break;
            }
            f = text::trim_unicode(piece.substr(0, comma));
            piece.remove_prefix(comma + 1);
        }
        if (ok && fields[0] == "|" && parse_unsigned(fields[1], kMaxU32)) {
            if (auto type_id = parse_unsigned(fields[2], kMaxU32))
                objects.push_back({std::string(text::trim_unicode(piece)), static_cast<std::uint32_t>(*type_id)});
        }
        if (nul == std::string_view::npos) break;
        text.remove_prefix(nul + 1);
    }
    return objects;
}

// object_type_counts is appended to, in ascending type-id order because the counts come from the
// std::map. The category lists are sorted and deduplicated afterwards, so object_count can exceed
// their total.
void apply_object_inventory(const std::vector<MechanicalObject>& objects, MechanicalMechdbSummary& summary) {
    summary.object_count = objects.size();
    std::map<std::uint32_t, std::uint64_t> counts;
    for (const auto& o : objects) ++counts[o.type_id];
    for (const auto& [type_id, count] : counts) summary.object_type_counts.push_back({type_id, count});

    for (const auto& o : objects) {
        std::vector<std::string>* list = nullptr;
        switch (o.type_id) {
            case 105: list = &summary.analyses; break;
            case 400: list = &summary.bodies; break;
            case 403: list = &summary.loads_and_conditions; break;
            case 406: list = &summary.materials; break;
            case 520: list = &summary.results; break;
            case 575: list = &summary.contacts; break;
            // `continue` inside the switch moves to the next object, so objects of any other type
            // are counted but not listed.
            default: continue;
        }
        std::string_view name = text::trim_unicode(o.name);
        if (name.empty() || (name.size() == 8 && text::iequals_ascii(name, "[noname]"))) continue;
        list->push_back(category_name(name));
    }
    for (auto* list : {&summary.analyses, &summary.bodies, &summary.materials, &summary.contacts,
                       &summary.loads_and_conditions, &summary.results})
        sort_unique(*list);
}

// The part's own cut flag is recorded even when nothing inflates.
void apply_part_stream(const NamedBytes& part, std::uint64_t max_bytes, MechanicalMechdbSummary& summary) {
    summary.content_truncated = summary.content_truncated || part.cut;
    const std::string& b = part.bytes;
    // The zlib data starts after a 4-byte prefix, and 0x78 is the usual first byte of a zlib
    // header.
    if (b.size() < 5 || static_cast<unsigned char>(b[4]) != 0x78) return;
    // Inflating one byte past the budget shows whether the output exceeds it. With max_bytes 1000,
    // cap is 1001; 1001 bytes set content_truncated and only 1000 are scanned, while exactly 1000
    // bytes do not. The max check keeps +1 from wrapping.
    std::uint64_t cap = max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
    auto inflated = inflate_capped(std::string_view(b).substr(4), cap);
    if (!inflated) return;
    std::string_view scanned = *inflated;
    if (scanned.size() > max_bytes) {
        summary.content_truncated = true;
        scanned = scanned.substr(0, static_cast<std::size_t>(max_bytes));
    }
    scan_geometry_runs(scanned, summary.geometry_sources);
    sort_unique(summary.geometry_sources);
}

void apply_named_streams(const std::optional<NamedBytes>& version, const std::optional<NamedBytes>& inventory,
                         const std::optional<NamedBytes>& part, std::uint64_t max_bytes,
                         MechanicalMechdbSummary& summary) {
    // The two text streams are UTF-16 after a 4-byte prefix.
    auto text_after_prefix = [](const NamedBytes& s) {
        // A stream shorter than its prefix decodes to empty text, which gives no version texts and
        // no objects.
        return s.bytes.size() < 4 ? std::string() : decode_utf16le(std::string_view(s.bytes).substr(4));
    };
    if (version) {
        summary.content_truncated = summary.content_truncated || version->cut;
        VersionTexts v = parse_version_texts(text_after_prefix(*version));
        // The three version fields are overwritten even when absent, replacing any earlier values.
        summary.database_format_version = std::move(v.database_format_version);
        summary.mechanical_version = std::move(v.mechanical_version);
        summary.release_kind = std::move(v.release_kind);
    }
    if (inventory) {
        summary.content_truncated = summary.content_truncated || inventory->cut;
        // An inventory that is present but yields no records still sets object_count to 0.
        apply_object_inventory(parse_object_inventory(text_after_prefix(*inventory)), summary);
    }
    if (part) apply_part_stream(*part, max_bytes, summary);
}

// For "/data/model.mechdb", this checks the file "/data/model.mechdb.lock" and the directory
// "/data/model_Mech_Files". A name like ".hidden" keeps its whole name as the stem. When the path
// has no last component or no parent, project_files_dir_present keeps its default.
MechanicalSidecars test_sidecars(const std::string& path) {
    MechanicalSidecars s;
    s.lock_file_present = stat_is(text::lossy_utf8(path) + ".lock", S_IFREG);
    auto name = text::last_component(path);
    auto parent = text::parent_path(path);
    if (name && parent) {
        // The stem drops the last extension, unless the only "." is the first character.
        std::string_view stem = *name;
        std::size_t dot = stem.rfind('.');
        if (dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
        s.project_files_dir_present =
            stat_is(text::join_path(*parent, text::lossy_utf8(stem) + "_Mech_Files"), S_IFDIR);
    }
    return s;
}

}  // namespace korvane::hdf5
