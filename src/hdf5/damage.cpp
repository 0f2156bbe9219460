#include "hdf5/damage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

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
constexpr unsigned kSharedMessage = 0x02;  // the message body refers to a message held elsewhere
// A header holds a handful of chunks; this many is damage that the library already refused.
constexpr int kMaxHeaderChunks = 4096;
// Bytes read at once from the object headers.
constexpr std::uint64_t kHeaderWindow = 4096;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, unsigned width) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return v;
}

std::uint64_t align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

// The size of one element of a stored element type, as the library takes it for a value kept in
// the file. Compound and array types are left out: a variable-length member changes their size.
std::optional<std::uint64_t> stored_element_size(std::string_view type, unsigned address_size) {
    if (type.size() < 8) return std::nullopt;
    switch (static_cast<unsigned char>(type[0]) & 0x0F) {  // the class; the version is above it
        case 6:                                             // compound
        case 10: return std::nullopt;                       // array
        case 9: return 4 + address_size + 4;  // variable-length: a length and a global heap ID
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

// None for a message of a version that the library does not read either. `to_end` runs from
// the start of the body to the end of what holds the message as the library decodes it.
std::optional<StoredAttribute> stored_attribute(std::string_view body, [[maybe_unused]] std::string_view to_end,
                                                const StoredHeaders& headers) {
    // Version, flags (reserved in version 1), then the sizes of the name (its NUL included),
    // the element type and the dataspace; version 3 adds the name's encoding. Version 1 pads
    // each of the three to a multiple of 8 bytes.
    const unsigned version = body.size() >= 8 ? static_cast<unsigned char>(body[0]) : 0;
    if (version < 1 || version > 3) return std::nullopt;
    StoredAttribute a;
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
    // A shared element type or dataspace is stored elsewhere; the message holds a reference.
    const unsigned flags = version == 1 ? 0 : static_cast<unsigned char>(body[1]);
    if (flags & 0x03) return a;
    auto size = stored_element_size(body.substr(head + field(name_size), type_size), headers.address_size());
    auto count = stored_element_count(body.substr(head + field(name_size) + field(type_size), space_size),
                                      headers.length_size());
    if (size && count) a.value = saturating_mul(*size, *count);
    return a;
}

}  // namespace

std::optional<StoredObject> StoredObject::read(StoredHeaders& stored, haddr_t address) {
    struct Chunk {
        std::uint64_t address, size;
    };
    StoredObject object;
    std::vector<Chunk> pending;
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

    for (std::uint32_t n = 0; !pending.empty(); ++n) {
        if (n == kMaxHeaderChunks) return std::nullopt;
        const Chunk chunk = pending.back();
        pending.pop_back();
        // The first chunk of version 2 is followed by its checksum; the others hold theirs.
        const std::uint64_t checksum = v2 && n == 0 ? 4 : 0;
        if (chunk.size > std::numeric_limits<std::uint32_t>::max() - checksum) return std::nullopt;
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
    void* handle = nullptr;
    if (!fcpl.valid() || H5Pget_userblock(fcpl.get(), &userblock) < 0 ||
        H5Pget_sizes(fcpl.get(), &address_size, &length_size) < 0 ||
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
    return h;
}

std::optional<std::string_view> StoredHeaders::at(std::uint64_t address, std::uint64_t size) {
    if (address >= window_at_ && address - window_at_ <= window_.size() &&
        size <= window_.size() - (address - window_at_))
        return std::string_view(window_).substr(address - window_at_, size);
    if (fd_ < 0 || base_ > end_ || address > end_ - base_ || size > end_ - base_ - address) return std::nullopt;
    // The window starts at a multiple of its size, so that it also holds the headers just before.
    window_at_ = address / kHeaderWindow * kHeaderWindow;
    const std::uint64_t want = std::max(address - window_at_ + size, kHeaderWindow);
    window_.resize(static_cast<std::size_t>(std::min(want, end_ - base_ - window_at_)));
    std::size_t done = 0;
    while (done < window_.size()) {
        ssize_t got = ::pread(fd_, window_.data() + done, window_.size() - done,
                              static_cast<off_t>(base_ + window_at_ + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            window_.clear();
            return std::nullopt;
        }
        done += static_cast<std::size_t>(got);
    }
    return std::string_view(window_).substr(address - window_at_, size);
}

AttributeMessages::AttributeMessages(StoredHeaders& headers, const std::optional<StoredObject>& object) {
    if (!object) return;
    messages_.emplace();
    std::optional<DenseStorage> dense;
    for (const auto& m : object->messages()) {
        if (m.type == kAttributeMessage && !(m.flags & kSharedMessage)) add(object->body(m), object->to_chunk_end(m), headers);
        if (m.type == kAttributeInfoMessage) dense = dense_storage(object->body(m), false, headers);
    }
    // Attributes kept in dense storage: their messages are objects of a heap, which the library
    // decodes from its copy of the heap block that holds them. A message flagged as shared there
    // refers to one held elsewhere.
    if (!dense) return;
    auto read = each_indexed_object(headers, *dense, kAttributeNameIndex, [&](const HeapObject& o) -> H5Result<void> {
        if (!(StoredFields(o.record, kAttributeNameIndex.id_size).take(1) & kSharedMessage))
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
    if (messages_ && std::any_of(messages_->begin(), messages_->end(),
                                 [](const auto& m) { return !m.room || (m.value && *m.value > *m.room); }))
        return std::unexpected(overrun());
    return {};
}

H5Result<void> AttributeMessages::check(std::string_view name, hid_t attr) const {
    if (!messages_) return {};
    auto m = std::find_if(messages_->begin(), messages_->end(), [&](const auto& m) { return m.name == name; });
    if (m != messages_->end() && !m->value && H5Aget_storage_size(attr) > *m->room) return std::unexpected(overrun());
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
