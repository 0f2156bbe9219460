#include "hdf5/damage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <expected>
#include <limits>
#include <utility>

#include "hdf5/dense.hpp"
#include "hdf5/h5.hpp"

namespace korvane::hdf5 {

namespace {

// ---- attribute messages as stored ----
//
// HDF5 1.10 bounds an attribute's value by the size of its message, but not by what the name,
// the element type and the dataspace leave of it: when one of their size fields is too large,
// the library takes the value from beyond the message, out of the next one or out of whatever
// lies in memory after the object header, so that the value changes with what was read before.
// Neither the message nor its fields show through the library's interface, so the attribute
// messages are read from the file and their fields held against the message that holds them.
// Only what is certainly damage refuses a file: a header that cannot be followed here (it is
// not where it should be, or its messages do not fill their chunks) is left to the library.

constexpr std::uint16_t kContinuationMessage = 0x10;
constexpr std::uint16_t kAttributeMessage = 0x0C;
constexpr std::uint16_t kAttributeInfoMessage = 0x15;
constexpr std::uint16_t kDataspaceMessage = 0x01;
constexpr std::uint16_t kDatatypeMessage = 0x03;
constexpr unsigned kSharedMessage = 0x02;  // the message body refers to a message held elsewhere
// A header holds a handful of chunks; this many is damage that the library already refused.
constexpr int kMaxHeaderChunks = 4096;
// Bytes read at once from the object headers.
constexpr std::uint64_t kHeaderWindow = 8192;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, unsigned width) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return v;
}

std::uint64_t align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

// The size of one element of a stored element type, as the library takes it for a value kept in
// the file: the size the type declares, which it copies the value with before it takes that of
// a variable-length type's references. Compound and array types are left out: a variable-length
// member changes their size.
std::optional<std::uint64_t> stored_element_size(std::string_view type) {
    if (type.size() < 8) return std::nullopt;
    switch (static_cast<unsigned char>(type[0]) & 0x0F) {  // the class; the version is above it
        case 6:                                             // compound
        case 10: return std::nullopt;                       // array
        default: return little_endian(type, 4, 4);
    }
}

// The number of elements of a stored dataspace; the largest number when it does not fit.
std::optional<std::uint64_t> stored_element_count(std::string_view space, unsigned length_size) {
    // Version 1: version, rank, flags, five reserved bytes, then the extents (rank 0 is a
    // scalar). Version 2: version, rank, flags and the kind (scalar, simple, null).
    if (space.size() < 4) return std::nullopt;
    const unsigned version = static_cast<unsigned char>(space[0]);
    const unsigned rank = static_cast<unsigned char>(space[1]);
    std::size_t extents;
    if (version == 1 && space.size() >= 8) {
        if (rank == 0) return 1;
        extents = 8;
    } else if (version == 2) {
        const unsigned kind = static_cast<unsigned char>(space[3]);
        if (kind == 0) return 1;
        if (kind == 2) return 0;
        if (kind != 1) return std::nullopt;
        extents = 4;
    } else {
        return std::nullopt;
    }
    if (space.size() < extents + std::uint64_t{rank} * length_size) return std::nullopt;
    std::uint64_t n = 1;
    for (unsigned i = 0; i < rank; ++i)
        n = saturating_mul(n, little_endian(space, extents + i * length_size, length_size));
    return n;
}

// ---- element types as stored ----
//
// HDF5 1.10 decodes a stored element type field by field, taking the counts and lengths in it as
// they are: names as far as their NUL, an opaque type's tag of the length its flags give, the
// members of compound and enumeration types, the bases of enumeration, variable-length and
// array types. It never holds them to the bytes of the type, so that a type that claims more
// than it holds is decoded from the bytes after it, out of the next field or message or out of
// whatever lies in memory after what holds it. The type is read here as the library reads it,
// to tell where its decode ends.

enum class TypeFault {
    kPast,     // a field lies past the bytes given
    kRefused,  // the library stops with an error before that, having read only bytes given
    kTooDeep,  // nested too deeply to be followed here
};

// Nesting costs a stored type at least 8 bytes a level; far more levels than any type needs.
constexpr int kMaxStoredTypeDepth = 1024;

unsigned byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

// Where the decode of the type that starts at `at` in `bytes` ends. `unfit` is set for a type
// whose parts the library holds at a size other than the one it later takes them at.
std::expected<std::size_t, TypeFault> stored_type_end(std::string_view bytes, std::size_t at, int depth, bool& unfit) {
    using std::unexpected;
    if (depth > kMaxStoredTypeDepth) return unexpected(TypeFault::kTooDeep);
    // Whether the `n` bytes from `p` are given.
    auto given = [&](std::size_t p, std::uint64_t n) { return p <= bytes.size() && n <= bytes.size() - p; };
    // The class and version (4 bits each), 24 bits of flags by class, and the size.
    if (!given(at, 4)) return unexpected(TypeFault::kPast);
    const unsigned version = byte_at(bytes, at) >> 4;
    if (version < 1 || version > 3) return unexpected(TypeFault::kRefused);
    if (!given(at, 8)) return unexpected(TypeFault::kPast);
    const unsigned cls = byte_at(bytes, at) & 0x0F;
    const std::uint64_t flags = little_endian(bytes, at + 1, 3);
    const std::uint64_t size = little_endian(bytes, at + 4, 4);
    std::size_t p = at + 8;
    // A member name as far as its NUL; the next field follows it at once in version 3, at the
    // next multiple of 8 from the name's start before.
    auto skip_name = [&] {
        const std::size_t nul = p < bytes.size() ? bytes.find('\0', p) : std::string_view::npos;
        if (nul == std::string_view::npos) return false;
        p += version >= 3 ? nul - p + 1 : (nul - p + 8) / 8 * 8;
        return true;
    };
    // The base of an enumeration, variable-length or array type, with its own size.
    auto base = [&]() -> std::expected<std::uint64_t, TypeFault> {
        auto end = stored_type_end(bytes, p, depth + 1, unfit);
        if (!end) return unexpected(end.error());
        const std::uint64_t base_size = little_endian(bytes, p + 4, 4);
        p = *end;
        return base_size;
    };
    std::uint64_t fields = 0;  // the bytes of properties that follow, for the simple classes
    switch (cls) {
        case 0:  // fixed-point: bit offset and precision
        case 4:  // bit field: the same
            fields = 4;
            break;
        case 1:  // floating-point: bit offset, precision, the exponent's and mantissa's places, bias
            if ((version >= 3 && (flags & 0x40) && !(flags & 0x01)) || ((flags >> 4) & 0x03) == 3)
                return unexpected(TypeFault::kRefused);  // a byte order or normalization it refuses
            fields = 12;
            break;
        case 2: fields = 2; break;  // time: precision
        case 3:                     // string
        case 7: break;              // reference
        case 5: fields = flags & 0xFF; break;  // opaque: its tag
        case 6: {  // compound: each member's name, offset (and in version 1 its array shape), type
            const unsigned n = flags & 0xFFFF;
            if (n == 0) return unexpected(TypeFault::kRefused);
            // Version 3 stores the offsets in as few bytes as hold the type's size.
            const unsigned offset_bytes = version < 3 ? 4 : size == 0 ? 1 : (std::bit_width(size) + 7) / 8;
            struct Member {
                std::uint64_t at, size;
            };
            std::vector<Member> members;
            std::uint64_t covered = 0;
            for (unsigned i = 0; i < n; ++i) {
                if (!skip_name() || !given(p, offset_bytes)) return unexpected(TypeFault::kPast);
                Member m{little_endian(bytes, p, offset_bytes), 1};
                p += offset_bytes;
                if (version == 1) {
                    // The rank, 11 bytes the library skips, then four extents.
                    if (!given(p, 1)) return unexpected(TypeFault::kPast);
                    const unsigned rank = byte_at(bytes, p);
                    if (rank > 4) return unexpected(TypeFault::kRefused);
                    if (!given(p, 28)) return unexpected(TypeFault::kPast);
                    for (unsigned j = 0; j < rank; ++j)
                        m.size = saturating_mul(m.size, little_endian(bytes, p + 12 + 4 * j, 4));
                    p += 28;
                }
                auto member_size = base();
                if (!member_size) return unexpected(member_size.error());
                m.size = saturating_mul(m.size, *member_size);
                // The library refuses a member that starts inside an earlier one.
                if (m.at < covered && std::any_of(members.begin(), members.end(), [&](const Member& e) {
                        return m.at >= e.at && m.at - e.at < e.size;
                    }))
                    return unexpected(TypeFault::kRefused);
                covered = std::max(covered, m.at + std::min(m.size, ~m.at));
                members.push_back(m);
            }
            return p;
        }
        case 8: {  // enumeration: the base, then the names, then the values
            const unsigned n = flags & 0xFFFF;
            auto base_size = base();
            if (!base_size) return unexpected(base_size.error());
            if (n == 0 || *base_size == 0) return unexpected(TypeFault::kRefused);  // nothing to allocate
            // The library keeps the values at the base's size and copies them at the type's own,
            // which it only ever makes the same.
            if (*base_size != size) unfit = true;
            for (unsigned i = 0; i < n; ++i)
                if (!skip_name()) return unexpected(TypeFault::kPast);
            fields = saturating_mul(n, *base_size);
            break;
        }
        case 9: {  // variable-length: the base
            auto base_size = base();
            if (!base_size) return unexpected(base_size.error());
            return p;
        }
        case 10: {  // array: the rank, its extents (and before version 3 reserved bytes and a
                    // permutation, which the library skips), then the base
            if (!given(p, 1)) return unexpected(TypeFault::kPast);
            const unsigned rank = byte_at(bytes, p++);
            if (rank > H5S_MAX_RANK) return unexpected(TypeFault::kRefused);
            if (version < 3) p += 3;
            if (!given(p, 4 * rank)) return unexpected(TypeFault::kPast);
            p += 4 * rank * (version < 3 ? 2 : 1);
            auto base_size = base();
            if (!base_size) return unexpected(base_size.error());
            return p;
        }
        default: return unexpected(TypeFault::kRefused);
    }
    if (!given(p, fields)) return unexpected(TypeFault::kPast);
    return p + fields;
}

// How the type that `bytes` start with lies in them: within them, with its decode running past
// them, within them but with parts that do not fit its size, or refused by the library before
// its decode leaves them. A type that nests too deeply to tell is taken to fit.
enum class StoredTypeFit { kFits, kPast, kUnfit, kRefused };

StoredTypeFit stored_type_fit(std::string_view bytes) {
    bool unfit = false;
    auto end = stored_type_end(bytes, 0, 0, unfit);
    if (!end)
        return end.error() == TypeFault::kPast      ? StoredTypeFit::kPast
               : end.error() == TypeFault::kRefused ? StoredTypeFit::kRefused
                                                    : StoredTypeFit::kFits;
    return unfit ? StoredTypeFit::kUnfit : StoredTypeFit::kFits;
}

// None for a message of a version that the library does not read either. `to_end` runs from
// the start of the body to the end of what holds the message as the library decodes it.
std::optional<StoredAttribute> stored_attribute(std::string_view body, std::string_view to_end,
                                                const StoredHeaders& headers) {
    // Version, flags (reserved in version 1), then the sizes of the name (its NUL included),
    // the element type and the dataspace; version 3 adds the name's encoding. Version 1 pads
    // each of the three to a multiple of 8 bytes.
    StoredAttribute a;
    if (body.size() < 8) return a;  // too small for its sizes: an overrun
    const unsigned version = static_cast<unsigned char>(body[0]);
    if (version < 1 || version > 3) {
        a.room = 0;  // nothing else of it is read
        a.refused = "an attribute message of an unknown version";
        return a;
    }
    const std::size_t head = version == 3 ? 9 : 8;
    const std::uint64_t name_size = little_endian(body, 2, 2);
    const std::uint64_t type_size = little_endian(body, 4, 2);
    const std::uint64_t space_size = little_endian(body, 6, 2);
    auto field = [&](std::uint64_t n) { return version == 1 ? align8(n) : n; };
    const std::uint64_t fields = head + field(name_size) + field(type_size) + field(space_size);
    std::string_view name = body.substr(std::min(head, body.size()), name_size ? name_size - 1 : 0);
    a.name = name.substr(0, name.find('\0'));
    if (fields > body.size()) return a;
    a.room = body.size() - fields;
    // The library copies the name as far as its NUL, then refuses a name of another length
    // than the message declares.
    if (const std::size_t nul = to_end.find('\0', head); nul == std::string_view::npos) a.in_buffer = false;
    else if (nul - head + 1 != name_size) a.refused = "an attribute name of another length than its message declares";
    // A shared element type or dataspace is stored elsewhere; the message holds a reference.
    const unsigned flags = version == 1 ? 0 : static_cast<unsigned char>(body[1]);
    if (flags & ~0x03u) a.refused = "an attribute message with unknown flags";
    const std::size_t type_at = head + field(name_size);
    const std::string_view type = body.substr(type_at, type_size);
    if (!(flags & 0x01)) {
        // The library decodes the type as far as it leads, when it lists the attributes, and
        // takes its declared size for the value's elements: a type it refuses there, or of no
        // size, fails the listing.
        StoredTypeFit fit = stored_type_fit(type);
        if (fit == StoredTypeFit::kPast) {
            a.type_fits = false;
            fit = stored_type_fit(to_end.substr(type_at));
            if (fit == StoredTypeFit::kPast) a.in_buffer = false;
        }
        if (fit == StoredTypeFit::kUnfit) a.type_fits = false;
        if (fit == StoredTypeFit::kRefused || (type.size() >= 8 && little_endian(type, 4, 4) == 0))
            a.refused = "unable to read the element type of an attribute";
    }
    if (!(flags & 0x02)) {
        // The dataspace is decoded from where the type's field ends: its version, rank and
        // flags, then the kind (or a reserved byte, and 4 more in version 1), read whatever its
        // field holds, then the extents, and the maximum extents if flagged, within the field.
        const std::string_view space = to_end.substr(type_at + field(type_size));
        const unsigned space_version = space.empty() ? 0 : static_cast<unsigned char>(space[0]);
        const std::uint64_t extents_at = space_version == 1 ? 8 : 4;
        if (space.size() < extents_at) {
            a.in_buffer = false;
        } else if (space_version != 1 && space_version != 2) {
            a.refused = "an attribute's dataspace of an unknown version";
        } else {
            const unsigned rank = static_cast<unsigned char>(space[1]);
            const unsigned extents = static_cast<unsigned char>(space[2]) & 0x01 ? 2 : 1;
            if (rank > H5S_MAX_RANK || (space_version == 2 && rank > 0 && space[3] != 1) ||
                (rank > 0 && extents_at + std::uint64_t{extents} * rank * headers.length_size() > space_size))
                a.refused = "unable to read the dataspace of an attribute";
        }
    }
    if (flags & 0x03) return a;
    // The library takes the value's size from the type and the dataspace as it decodes them,
    // from where their fields start, whatever size the fields declare.
    auto size = stored_element_size(to_end.substr(type_at));
    auto count = a.refused ? std::nullopt
                           : stored_element_count(to_end.substr(type_at + field(type_size)), headers.length_size());
    if (size && count) a.value = saturating_mul(*size, *count);
    // A variable-length string (class 9, kind 1) declaring the size of its references (a length,
    // a global heap ID), whose references lie in the message. Its characters are of a base type
    // of one byte, as the library makes them: their count, the length, is then the size of the
    // heap object that the library copies them from.
    if (a.type_fits && type.size() >= 16 && (type[0] & 0x0F) == 9 && (type[1] & 0x0F) == 1 &&
        size == 4 + headers.address_size() + 4 && little_endian(type, 8 + 4, 4) == 1 && a.value &&
        *a.value <= *a.room)
        a.references = std::string(body.substr(fields, *a.value));
    return a;
}

}  // namespace

std::optional<StoredObject> StoredObject::read(StoredHeaders& stored, haddr_t address) {
    struct Chunk {
        std::uint64_t address, size;
    };
    StoredObject object;
    std::vector<Chunk> pending;
    // Room for what most headers hold, so that reading one costs few allocations.
    pending.reserve(4);
    object.chunks_.reserve(4);
    object.messages_.reserve(16);
    bool v2 = false;
    std::size_t message_head = 8;

    // The prefix: version 1 is its version byte, a reserved byte, the message count, the
    // reference count and the size of the first chunk, which follows at the next multiple of 8;
    // version 2 is "OHDR", its version and flags, optional times and attribute limits, and the
    // size of the first chunk in 1 to 8 bytes, with a checksum after the chunk.
    if (stored.address_size() > 8 || stored.length_size() > 8) return std::nullopt;
    auto prefix = stored.at(address, 6);
    if (!prefix) return std::nullopt;
    if (prefix->starts_with("OHDR") && (*prefix)[4] == 2) {
        const unsigned flags = static_cast<unsigned char>((*prefix)[5]);
        const std::uint64_t at = 6 + (flags & 0x20 ? 16 : 0) + (flags & 0x10 ? 4 : 0);
        const unsigned width = 1u << (flags & 3);
        auto size = stored.at(address + at, width);
        if (!size) return std::nullopt;
        pending.push_back({address + at + width, little_endian(*size, 0, width)});
        v2 = true;
        message_head = flags & 0x04 ? 6 : 4;  // type, size, flags and the creation order, if tracked
    } else if ((*prefix)[0] == 1) {
        auto head = stored.at(address, 16);
        if (!head) return std::nullopt;
        pending.push_back({address + 16, little_endian(*head, 8, 4)});
    } else {
        return std::nullopt;
    }

    // The chunks in the order the library reads them: the first, then those its continuation
    // messages lead to, in the order they are found.
    // The chunks of a header lie apart in the file: chunks that add up to more than it holds
    // are read again and again (continuations that lead back), and copied only so far.
    std::uint64_t copied = 0;
    for (std::uint32_t n = 0; n < pending.size(); ++n) {
        if (n == kMaxHeaderChunks) return std::nullopt;
        const Chunk chunk = pending[n];
        // The first chunk of version 2 is followed by its checksum; the others hold theirs.
        const std::uint64_t checksum = v2 && n == 0 ? 4 : 0;
        if (chunk.size > std::numeric_limits<std::uint32_t>::max() - checksum) return std::nullopt;
        copied += chunk.size + checksum;
        if (copied > stored.file_size()) return std::nullopt;
        auto bytes = stored.at(chunk.address, chunk.size + checksum);
        if (!bytes) return std::nullopt;
        const std::string& image = object.chunks_.emplace_back(*bytes);
        std::string_view rest = std::string_view(image).substr(0, chunk.size);
        // A continuation chunk of version 2 is "OCHK", its messages and a checksum.
        if (v2 && n > 0) {
            if (!rest.starts_with("OCHK") || rest.size() < 8) return std::nullopt;
            rest = rest.substr(4, rest.size() - 8);
        }
        while (rest.size() >= message_head) {
            const std::uint64_t type = v2 ? little_endian(rest, 0, 1) : little_endian(rest, 0, 2);
            const std::uint64_t size = little_endian(rest, v2 ? 1 : 2, 2);
            const unsigned flags = static_cast<unsigned char>(rest[v2 ? 3 : 4]);
            if (size > rest.size() - message_head) return std::nullopt;
            const auto at = static_cast<std::uint32_t>(rest.data() + message_head - image.data());
            const Message message{static_cast<std::uint16_t>(type), flags, n, at, static_cast<std::uint32_t>(size)};
            rest.remove_prefix(message_head + size);
            if (type == kContinuationMessage) {
                const std::string_view body = object.body(message);
                const unsigned a = stored.address_size(), l = stored.length_size();
                if (body.size() < a + l) return std::nullopt;
                pending.push_back({little_endian(body, 0, a), little_endian(body, a, l)});
            }
            object.messages_.push_back(message);
        }
        // Version 1 messages fill their chunk; version 2 leaves a gap too small for a message.
        if (!v2 && !rest.empty()) return std::nullopt;
    }
    return object;
}

namespace {

Hdf5InspectError overrun() { return {"an attribute overruns its message in the object header"}; }

// ---- element types as decoded ----

// Whether the `precision` bits from the bit offset lie within `bits`. The library answers a
// precision of 0, which no type has, and a negative offset when it cannot tell.
bool significant_bits_fit(hid_t type, std::uint64_t bits) {
    const int offset = H5Tget_offset(type);
    const std::uint64_t precision = H5Tget_precision(type);
    return offset >= 0 && precision > 0 && precision <= bits && static_cast<std::uint64_t>(offset) <= bits - precision;
}

// Whether the sign bit, the exponent and the mantissa of a floating-point type lie within `bits`.
bool float_fields_fit(hid_t type, std::uint64_t bits) {
    std::size_t sign, exponent, exponent_size, mantissa, mantissa_size;
    if (H5Tget_fields(type, &sign, &exponent, &exponent_size, &mantissa, &mantissa_size) < 0) return false;
    return sign < bits && exponent <= bits && exponent_size <= bits - exponent && mantissa <= bits &&
           mantissa_size <= bits - mantissa;
}

bool fits_at(hid_t type, int depth) {
    const std::uint64_t size = H5Tget_size(type);
    if (size == 0 || depth > kMaxTypeDepth) return false;
    const std::uint64_t bits = 8 * size;
    // The base of an array or an enumeration is held in the type's own bytes; that of a
    // variable-length type apart from them.
    auto base_fits = [&](bool within) {
        Hid base(H5Tget_super(type));
        return base.valid() && (!within || H5Tget_size(base.get()) <= size) && fits_at(base.get(), depth + 1);
    };
    switch (H5Tget_class(type)) {
        case H5T_INTEGER:
        case H5T_BITFIELD:
        case H5T_TIME: return significant_bits_fit(type, bits);
        case H5T_FLOAT: return significant_bits_fit(type, bits) && float_fields_fit(type, bits);
        case H5T_STRING: {
            // The characters of a fixed-length string are its bytes; those of a variable-length
            // string are of its base type.
            const htri_t variable = H5Tis_variable_str(type);
            return variable == 0 || (variable > 0 && base_fits(false));
        }
        case H5T_VLEN: return base_fits(false);
        case H5T_ARRAY:
        case H5T_ENUM: return base_fits(true);
        case H5T_COMPOUND: {
            const int n = H5Tget_nmembers(type);
            if (n < 0) return false;
            for (unsigned i = 0; i < static_cast<unsigned>(n); ++i) {
                Hid member(H5Tget_member_type(type, i));
                const std::uint64_t at = H5Tget_member_offset(type, i);
                if (!member.valid() || at > size || H5Tget_size(member.get()) > size - at ||
                    !fits_at(member.get(), depth + 1))
                    return false;
            }
            return true;
        }
        // The library gives opaque data and references no bit fields of their own: their value
        // is all of their bytes.
        case H5T_OPAQUE:
        case H5T_REFERENCE: return true;
        default: return false;
    }
}

}  // namespace

H5Result<StoredHeaders> StoredHeaders::of(hid_t file) {
    StoredHeaders h;
    // Only a file read through the sec2 driver has a descriptor to read the headers from; with
    // any other driver nothing is read and nothing checked.
    Hid fapl(H5Fget_access_plist(file));
    if (!fapl.valid()) return std::unexpected(to_err("unable to locate the object headers"));
    if (H5Pget_driver(fapl.get()) != H5FD_SEC2) return h;
    Hid fcpl(H5Fget_create_plist(file));
    hsize_t userblock = 0;
    std::size_t address_size = 0, length_size = 0;
    unsigned indexes = 0;
    void* handle = nullptr;
    if (!fcpl.valid() || H5Pget_userblock(fcpl.get(), &userblock) < 0 ||
        H5Pget_sizes(fcpl.get(), &address_size, &length_size) < 0 ||
        H5Pget_sym_k(fcpl.get(), nullptr, &h.symbol_leaf_k_) < 0 || H5Pget_shared_mesg_nindexes(fcpl.get(), &indexes) < 0 ||
        H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || !handle)
        return std::unexpected(to_err("unable to locate the object headers"));
    h.fd_ = *static_cast<int*>(handle);  // the sec2 driver's handle is its descriptor
    struct stat st;
    if (::fstat(h.fd_, &st) != 0) return std::unexpected(io_error(errno));
    // Addresses count from the superblock, which follows the user block.
    h.base_ = userblock;
    h.end_ = static_cast<std::uint64_t>(st.st_size);
    h.address_size_ = static_cast<unsigned>(address_size);
    h.length_size_ = static_cast<unsigned>(length_size);
    for (unsigned i = 0; i < indexes; ++i) {
        unsigned types = 0, least = 0;
        if (H5Pget_shared_mesg_index(fcpl.get(), i, &types, &least) < 0)
            return std::unexpected(to_err("unable to locate the object headers"));
        if (types & H5O_SHMESG_ATTR_FLAG) h.shares_attributes_ = true;
    }
    return h;
}

std::optional<std::string_view> StoredHeaders::at(std::uint64_t address, std::uint64_t size) {
    ++reads_;
    Window* oldest = &windows_[0];
    for (Window& w : windows_) {
        if (address >= w.at && address - w.at <= w.bytes.size() && size <= w.bytes.size() - (address - w.at)) {
            w.used = reads_;
            return std::string_view(w.bytes).substr(address - w.at, size);
        }
        if (w.used < oldest->used) oldest = &w;
    }
    if (!holds(address, size)) return std::nullopt;
    Window& window = *oldest;
    window.used = reads_;
    // The window starts at a multiple of its size, so that it also holds the headers just before.
    window.at = address / kHeaderWindow * kHeaderWindow;
    const std::uint64_t want = std::max(address - window.at + size, kHeaderWindow);
    // A window that held a large block (of a heap, say) gives its memory back for a small read.
    if (want == kHeaderWindow && window.bytes.capacity() > 16 * kHeaderWindow) std::string().swap(window.bytes);
    window.bytes.resize(static_cast<std::size_t>(std::min(want, end_ - base_ - window.at)));
    std::size_t done = 0;
    while (done < window.bytes.size()) {
        ssize_t got = ::pread(fd_, window.bytes.data() + done, window.bytes.size() - done,
                              static_cast<off_t>(base_ + window.at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            window.bytes.clear();
            return std::nullopt;
        }
        done += static_cast<std::size_t>(got);
    }
    return std::string_view(window.bytes).substr(address - window.at, size);
}

StoredHeaders::Collection& StoredHeaders::collection(std::uint64_t address) {
    auto [it, added] = collections_.try_emplace(address);
    Collection& c = it->second;
    if (!added) return c;
    // "GCOL", version 1, three reserved bytes and the size of the whole collection; the objects
    // follow at the next multiple of 8.
    if (length_size_ > 8) return c;
    const std::uint64_t head = align8(8 + length_size_);
    auto prefix = this->at(address, head);
    if (!prefix || !prefix->starts_with("GCOL") || (*prefix)[4] != 1) return c;
    const std::uint64_t size = little_endian(*prefix, 8, length_size_);
    const std::uint64_t in_file = end_ - base_ - address;  // the read above ensures base_ + address <= end_
    if (size < head || size > in_file) return c;
    // Each object: its index and reference count (2 bytes each), 4 reserved bytes and its size,
    // then its bytes, padded to a multiple of 8; index 0 is the free space, whose size includes
    // its head and is not padded. The library reads them all when it loads the collection, as
    // far as its end, and an index that comes again stands for the last object that has it.
    const std::uint64_t object_head = align8(4 + 4 + length_size_);
    std::unordered_map<std::uint32_t, std::optional<HeapObject>> objects;
    for (std::uint64_t at = head; at < size && size - at >= object_head;) {
        auto object = this->at(address + at, object_head);
        if (!object) return c;
        const auto index = static_cast<std::uint32_t>(little_endian(*object, 0, 2));
        const std::uint64_t bytes = little_endian(*object, 8, length_size_);
        const std::uint64_t room = size - at - object_head;
        // The library steps to the next object by the size as stored, in its own arithmetic.
        const std::uint64_t step = index == 0 ? bytes : object_head + ((bytes + 7) & ~std::uint64_t{7});
        // A free space of no size the library reads forever, ended by the reader's processor
        // time limit: the objects before it are all that it finds.
        if (step == 0) break;
        objects[index] = bytes <= room ? std::optional(HeapObject{at + object_head, bytes}) : std::nullopt;
        // A step past the end of the address space takes the library back, before the object.
        if (step > ~at) return c;
        at += step;
    }
    c.objects = std::move(objects);
    return c;
}

std::optional<std::string_view> StoredHeaders::heap_object(std::uint64_t address, std::uint32_t index,
                                                           std::uint64_t size) {
    if (index == 0) return std::nullopt;  // the free space is no object
    const Collection& c = collection(address);
    auto it = c.objects.find(index);
    if (it == c.objects.end() || !it->second || it->second->size != size) return std::nullopt;
    return at(address + it->second->at, size);
}

AttributeMessages::AttributeMessages(StoredHeaders& headers, const std::optional<StoredObject>& object) {
    if (!object) return;
    messages_.emplace();
    std::optional<DenseStorage> dense;
    bool info = false;  // the library reads the first attribute info message only
    for (const auto& m : object->messages()) {
        if (m.type == kAttributeMessage && !(m.flags & kSharedMessage)) add(object->body(m), object->to_chunk_end(m), headers);
        if (m.type == kAttributeInfoMessage && !std::exchange(info, true))
            dense = dense_storage(object->body(m), false, headers);
    }
    // Attributes kept in dense storage: their messages are objects of a heap, which the library
    // decodes from its copy of the heap block that holds them.
    if (!dense) return;
    auto read = each_indexed_object(headers, *dense, kAttributeNameIndex, [&](const HeapObject& o) -> H5Result<void> {
        add(o.bytes, o.to_end, headers);
        return {};
    });
    if (!read) damage_ = std::move(read.error());
}

void AttributeMessages::add(std::string_view body, std::string_view to_end, const StoredHeaders& headers) {
    if (auto a = stored_attribute(body, to_end, headers)) messages_->push_back(std::move(*a));
}

H5Result<void> AttributeMessages::check() const {
    if (damage_) return std::unexpected(*damage_);
    if (!messages_) return {};
    for (const auto& m : *messages_) {
        if (!m.room || (m.value && *m.value > *m.room)) return std::unexpected(overrun());
        if (!m.in_buffer)
            return std::unexpected(
                Hdf5InspectError{"an attribute's name or element type runs past the block that holds its message"});
        if (m.refused) return std::unexpected(Hdf5InspectError{m.refused});
    }
    return {};
}

H5Result<void> AttributeMessages::check(std::string_view name, hid_t attr) const {
    const StoredAttribute* m = find(name);
    if (m && !m->value && H5Aget_storage_size(attr) > *m->room) return std::unexpected(overrun());
    return {};
}

const StoredAttribute* AttributeMessages::find(std::string_view name) const {
    if (!messages_) return nullptr;
    auto same = [&](const auto& m) { return m.name == name; };
    auto m = std::find_if(messages_->begin(), messages_->end(), same);
    if (m == messages_->end()) return nullptr;
    // The library makes no two attributes of one name; of those a damaged file holds, which one
    // it opens by the name cannot be told from here: none of them is read.
    static const StoredAttribute kAmbiguous{{}, 0, 0, true, false, nullptr, {}};
    return std::find_if(std::next(m), messages_->end(), same) == messages_->end() ? &*m : &kAmbiguous;
}

std::optional<std::vector<std::string>> strings_in_heap(const StoredAttribute* stored, StoredHeaders& headers,
                                                        std::uint64_t count) {
    // Each reference: the string's length, the address of a global heap collection and the
    // index of an object in it (4 bytes).
    const unsigned a = headers.address_size();
    if (!stored || !stored->references || stored->references->size() / (4 + a + 4) != count) return std::nullopt;
    const std::uint64_t undefined = a >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * a)) - 1;
    const std::string_view refs = *stored->references;
    std::vector<std::string> strings;
    strings.reserve(count);
    for (std::size_t at = 0; strings.size() < count; at += 4 + a + 4) {
        const std::uint64_t length = little_endian(refs, at, 4);
        const std::uint64_t address = little_endian(refs, at + 4, a);
        const std::uint64_t index = little_endian(refs, at + 4 + a, 4);
        // An empty or null string refers to nothing.
        if (length == 0 && (address == 0 || address == undefined) && index == 0) {
            strings.emplace_back();
            continue;
        }
        if (address == 0 || index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        auto bytes = headers.heap_object(address, static_cast<std::uint32_t>(index), length);
        if (!bytes) return std::nullopt;
        strings.emplace_back(*bytes);
    }
    return strings;
}

H5Result<void> check_datatype_message(const std::optional<StoredObject>& object) {
    if (!object) return {};
    const auto& messages = object->messages();
    for (const auto& m : messages) {
        if (m.type != kDatatypeMessage || (m.flags & kSharedMessage)) continue;
        const StoredTypeFit fit = stored_type_fit(object->body(m));
        // A type that the library refuses fails the dataset's element-type read as it is.
        if (fit == StoredTypeFit::kFits || fit == StoredTypeFit::kRefused) continue;
        // A dataset has a dataspace; a named datatype has none.
        const bool dataset = std::any_of(messages.begin(), messages.end(),
                                         [](const auto& m) { return m.type == kDataspaceMessage; });
        const std::string what = dataset ? "unable to read the element type of a dataset: it " : "a named datatype ";
        return std::unexpected(Hdf5InspectError{
            what + (fit == StoredTypeFit::kPast ? "overruns its message in the object header"
                                                : "holds parts of another size than its own")});
    }
    return {};
}

bool fits_its_bytes(hid_t type) { return fits_at(type, 0); }

H5Result<void> check_chunk_shape(hid_t dataset, hid_t space) {
    Hid dcpl(H5Dget_create_plist(dataset));
    if (!dcpl.valid()) return std::unexpected(to_err("unable to read the storage of a dataset"));
    if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return {};
    hsize_t chunk[H5S_MAX_RANK], dims[H5S_MAX_RANK], max_dims[H5S_MAX_RANK];
    const int chunk_rank = H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, chunk);
    const int rank = H5Sget_simple_extent_ndims(space);
    if (chunk_rank < 0 || rank < 0 || rank > H5S_MAX_RANK || H5Sget_simple_extent_dims(space, dims, max_dims) < 0)
        return std::unexpected(to_err("unable to read the storage of a dataset"));
    for (int i = 0; i < std::min(rank, chunk_rank); ++i)
        if (max_dims[i] != H5S_UNLIMITED && chunk[i] > max_dims[i])
            return std::unexpected(
                Hdf5InspectError{"the chunks of a dataset are larger than its fixed maximum extent"});
    return {};
}

}  // namespace korvane::hdf5
