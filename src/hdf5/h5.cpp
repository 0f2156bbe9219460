#include "hdf5/h5.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <optional>

#include "core/error.hpp"
#include "core/support/text.hpp"

namespace korvane::hdf5 {

namespace {

// Hard-link cycles are cut by the path guard; the depth bound keeps a crafted file with a
// very deep (acyclic) hierarchy from exhausting the stack, and the object bound keeps a file
// whose groups are reached by many names from making the listing explode.
constexpr int kMaxDepth = 1000;
constexpr std::uint64_t kMaxObjects = std::uint64_t{1} << 20;
// Element types nest (compound in array in compound ...); deeper ones are not spelled out.
constexpr int kMaxTypeDepth = 64;

Hdf5InspectError io_error(int err) { return {"I/O error: " + os_error_text(err)}; }

// Runs `f` on scope exit.
template <class F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

herr_t collect_desc(unsigned, const H5E_error2_t* e, void* data) {
    auto* descs = static_cast<std::vector<std::string>*>(data);
    try {
        if (e->desc && *e->desc) descs->emplace_back(e->desc);
    } catch (...) {
        return -1;
    }
    return 0;
}

// ---- attribute values ----

std::optional<std::uint64_t> element_count(hid_t space) {
    switch (H5Sget_simple_extent_type(space)) {
        case H5S_SCALAR: return 1;
        case H5S_NULL: return 0;
        case H5S_SIMPLE: {
            hssize_t n = H5Sget_simple_extent_npoints(space);
            if (n < 0) return std::nullopt;
            return static_cast<std::uint64_t>(n);
        }
        default: return std::nullopt;
    }
}

// A fixed-length string element cut as its padding says.
std::string_view cut_padding(std::string_view s, H5T_str_t pad) {
    switch (pad) {
        case H5T_STR_NULLTERM: {
            std::size_t nul = s.find('\0');
            return nul == std::string_view::npos ? s : s.substr(0, nul);
        }
        case H5T_STR_NULLPAD:
            while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
            return s;
        case H5T_STR_SPACEPAD:
            while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
            return s;
        default: return s;
    }
}

// The memory type of variable-length strings of one character set, made once per process.
hid_t variable_string_type(H5T_cset_t cset) {
    static hid_t types[2] = {H5I_INVALID_HID, H5I_INVALID_HID};
    if (cset != H5T_CSET_ASCII && cset != H5T_CSET_UTF8) return H5I_INVALID_HID;
    hid_t& t = types[cset == H5T_CSET_UTF8 ? 1 : 0];
    if (t < 0) {
        hid_t made = H5Tcopy(H5T_C_S1);
        if (made < 0) return H5I_INVALID_HID;
        if (H5Tset_size(made, H5T_VARIABLE) < 0 || H5Tset_cset(made, cset) < 0) {
            H5Tclose(made);
            return H5I_INVALID_HID;
        }
        t = made;
    }
    return t;
}

std::optional<AttributeValue> read_value(hid_t attr) {
    using Kind = AttributeValue::Kind;
    Hid space(H5Aget_space(attr));
    if (!space.valid()) return std::nullopt;
    auto count = element_count(space.get());
    Hid type(H5Aget_type(attr));
    if (!count || !type.valid()) return std::nullopt;
    const std::uint64_t n = *count;
    const std::size_t size = H5Tget_size(type.get());
    if (n > std::numeric_limits<std::size_t>::max() / 8) return std::nullopt;

    AttributeValue v;
    switch (H5Tget_class(type.get())) {
        case H5T_INTEGER: {
            if (size != 1 && size != 2 && size != 4 && size != 8) return std::nullopt;
            H5T_sign_t sign = H5Tget_sign(type.get());
            if (sign == H5T_SGN_ERROR) return std::nullopt;
            const bool is_signed = sign != H5T_SGN_NONE;
            v.ints.resize(n);
            if (n && H5Aread(attr, is_signed ? H5T_NATIVE_INT64 : H5T_NATIVE_UINT64, v.ints.data()) < 0)
                return std::nullopt;
            v.kind = n != 1 ? Kind::I64Array : is_signed ? Kind::I64 : Kind::U64;
            return v;
        }
        case H5T_FLOAT: {
            if (size != 4 && size != 8) return std::nullopt;
            v.floats.resize(n);
            if (n && H5Aread(attr, H5T_NATIVE_DOUBLE, v.floats.data()) < 0) return std::nullopt;
            v.kind = n == 1 ? Kind::F64 : Kind::F64Array;
            return v;
        }
        case H5T_STRING: {
            htri_t variable = H5Tis_variable_str(type.get());
            if (variable < 0) return std::nullopt;
            v.kind = n == 1 ? Kind::String : Kind::StringArray;
            v.strings.reserve(n);
            if (variable) {
                H5T_cset_t cset = H5Tget_cset(type.get());
                hid_t mem = variable_string_type(cset);
                if (mem < 0) return std::nullopt;
                std::vector<char*> ptrs(n, nullptr);
                Finally release{[&] {  // the library allocates each string it reads
                    for (char* p : ptrs)
                        if (p) H5free_memory(p);
                }};
                if (n && H5Aread(attr, mem, ptrs.data()) < 0) return std::nullopt;
                for (const char* p : ptrs) v.strings.push_back(text::lossy_utf8(p ? std::string_view(p) : ""));
                return v;
            }
            H5T_str_t pad = H5Tget_strpad(type.get());
            if (size == 0 || pad == H5T_STR_ERROR || n > std::numeric_limits<std::size_t>::max() / size)
                return std::nullopt;
            // Read as stored (the type itself as memory type), then cut by the padding.
            std::string raw(n * size, '\0');
            if (n && H5Aread(attr, type.get(), raw.data()) < 0) return std::nullopt;
            for (std::uint64_t i = 0; i < n; ++i)
                v.strings.push_back(text::lossy_utf8(cut_padding(std::string_view(raw).substr(i * size, size), pad)));
            return v;
        }
        default:
            // Compound, enumeration, array, opaque, reference, ... have no value text.
            return std::nullopt;
    }
}

struct NameCollector {
    std::vector<std::string> names;
    bool failed = false;
};

herr_t collect_attr_name(hid_t, const char* name, const H5A_info_t*, void* data) {
    auto* c = static_cast<NameCollector*>(data);
    try {
        c->names.emplace_back(name);
    } catch (...) {
        c->failed = true;
        return -1;
    }
    return 0;
}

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

// One attribute message as stored: its name; the room its message leaves for the value after
// the name, the element type and the dataspace (none when they alone overrun it); and the size
// of the value as the library takes it, when the message shows it.
struct StoredAttribute {
    std::string name;
    std::optional<std::uint64_t> room;
    std::optional<std::uint64_t> value;
};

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

// None for a message of a version that the library does not read either.
std::optional<StoredAttribute> stored_attribute(std::string_view body, const StoredHeaders& headers) {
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

// The attribute messages of the object header at `address`, in the order stored, or none when
// the header cannot be followed.
std::optional<std::vector<StoredAttribute>> stored_attributes(StoredHeaders& stored, haddr_t address) {
    struct Chunk {
        std::uint64_t address, size;
    };
    std::vector<StoredAttribute> out;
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

    for (int n = 0; !pending.empty(); ++n) {
        if (n == kMaxHeaderChunks) return std::nullopt;
        const Chunk chunk = pending.back();
        pending.pop_back();
        auto bytes = stored.at(chunk.address, chunk.size);
        if (!bytes) return std::nullopt;
        std::string_view rest = *bytes;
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
            std::string_view body = rest.substr(message_head, size);
            rest.remove_prefix(message_head + size);
            if (type == kContinuationMessage) {
                const unsigned a = stored.address_size(), l = stored.length_size();
                if (body.size() < a + l) return std::nullopt;
                pending.push_back({little_endian(body, 0, a), little_endian(body, a, l)});
            } else if (type == kAttributeMessage && !(flags & kSharedMessage)) {
                if (auto a = stored_attribute(body, stored)) out.push_back(std::move(*a));
            }
        }
        // Version 1 messages fill their chunk; version 2 leaves a gap too small for a message.
        if (!v2 && !rest.empty()) return std::nullopt;
    }
    return out;
}

// ---- type texts ----

std::string other(std::string_view description) { return "Other(" + quoted(description) + ")"; }

// A member name of a compound or enumeration type, as text.
H5Result<std::string> member_name(hid_t type, unsigned i) {
    char* name = H5Tget_member_name(type, i);
    if (!name) return std::unexpected(to_err("unable to read a member name of an element type"));
    Finally release{[&] { H5free_memory(name); }};
    return text::lossy_utf8(name);
}

H5Result<std::string> type_text_at(hid_t type, int depth) {
    if (depth > kMaxTypeDepth) return other("element type nested too deeply");
    H5T_class_t cls = H5Tget_class(type);
    std::size_t size = H5Tget_size(type);
    if (cls == H5T_NO_CLASS || size == 0) return std::unexpected(to_err("unable to read an element type"));
    const std::string bits = std::to_string(static_cast<std::uint64_t>(size) * 8);
    const bool standard_size = size == 1 || size == 2 || size == 4 || size == 8;
    switch (cls) {
        case H5T_INTEGER: {
            H5T_sign_t sign = H5Tget_sign(type);
            if (sign == H5T_SGN_ERROR) return std::unexpected(to_err("unable to read an element type"));
            const bool is_signed = sign != H5T_SGN_NONE;
            if (standard_size) return (is_signed ? "I" : "U") + bits;
            return other((is_signed ? "i" : "u") + bits);
        }
        case H5T_FLOAT:
            if (size == 4) return std::string("F32");
            if (size == 8) return std::string("F64");
            return other("float" + bits);
        case H5T_STRING: {
            htri_t variable = H5Tis_variable_str(type);
            if (variable < 0) return std::unexpected(to_err("unable to read an element type"));
            return std::string(variable ? "VariableLengthString" : "String");
        }
        case H5T_REFERENCE: {
            htri_t object = H5Tequal(type, H5T_STD_REF_OBJ);
            if (object < 0) return std::unexpected(to_err("unable to read an element type"));
            return object ? std::string("ObjectReference") : other("region reference");
        }
        case H5T_COMPOUND: {
            int n = H5Tget_nmembers(type);
            if (n < 0) return std::unexpected(to_err("unable to read an element type"));
            std::string out = "Compound([";
            for (int i = 0; i < n; ++i) {
                auto name = member_name(type, static_cast<unsigned>(i));
                if (!name) return std::unexpected(std::move(name.error()));
                Hid member(H5Tget_member_type(type, static_cast<unsigned>(i)));
                if (!member.valid()) return std::unexpected(to_err("unable to read a member of an element type"));
                auto member_text = type_text_at(member.get(), depth + 1);
                if (!member_text) return member_text;
                if (i) out.append(", ");
                out.push_back('(');
                append_quoted(out, *name);
                out.append(", ");
                out.append(*member_text);
                out.push_back(')');
            }
            out.append("])");
            return out;
        }
        case H5T_ENUM: {
            int n = H5Tget_nmembers(type);
            if (n < 0) return std::unexpected(to_err("unable to read an element type"));
            std::string out = "Enum([";
            for (int i = 0; i < n; ++i) {
                auto name = member_name(type, static_cast<unsigned>(i));
                if (!name) return std::unexpected(std::move(name.error()));
                if (i) out.append(", ");
                append_quoted(out, *name);
            }
            out.append("])");
            return out;
        }
        case H5T_ARRAY: {
            int rank = H5Tget_array_ndims(type);
            if (rank < 0 || rank > H5S_MAX_RANK) return std::unexpected(to_err("unable to read an array type"));
            hsize_t dims[H5S_MAX_RANK];
            Hid base(H5Tget_super(type));
            if (H5Tget_array_dims2(type, dims) < 0 || !base.valid())
                return std::unexpected(to_err("unable to read an array type"));
            auto base_text = type_text_at(base.get(), depth + 1);
            if (!base_text) return base_text;
            std::string out = "Array(" + *base_text + ", [";
            for (int i = 0; i < rank; ++i) {
                if (i) out.append(", ");
                out.append(std::to_string(dims[i]));
            }
            out.append("])");
            return out;
        }
        case H5T_VLEN: {
            Hid base(H5Tget_super(type));
            if (!base.valid()) return std::unexpected(to_err("unable to read a variable-length type"));
            auto base_text = type_text_at(base.get(), depth + 1);
            if (!base_text) return base_text;
            return other("variable-length sequence of " + *base_text);
        }
        case H5T_TIME: return other("time of " + bits + " bits");
        case H5T_BITFIELD: return other("bit field of " + bits + " bits");
        case H5T_OPAQUE: return other("opaque of " + std::to_string(size) + " bytes");
        default: return other("unknown type class " + std::to_string(static_cast<int>(cls)));
    }
}

// ---- the walk ----

struct Link {
    std::string raw;   // the name as stored, for lookups
    std::string text;  // the name as text, for paths and ordering
    H5L_type_t type;
    haddr_t address;   // the object's, for a hard link
};

struct LinkCollector {
    std::vector<Link> links;
    bool failed = false;
};

herr_t collect_link(hid_t, const char* name, const H5L_info_t* info, void* data) {
    auto* c = static_cast<LinkCollector*>(data);
    try {
        c->links.push_back({name, text::lossy_utf8(name), info->type,
                            info->type == H5L_TYPE_HARD ? info->u.address : HADDR_UNDEF});
    } catch (...) {
        c->failed = true;
        return -1;
    }
    return 0;
}

class Walker {
public:
    Walker(std::vector<Hdf5GroupInfo>& groups, std::vector<Hdf5DatasetInfo>& datasets, StoredHeaders& headers)
        : groups_(groups), datasets_(datasets), headers_(headers) {}

    H5Result<void> walk(hid_t group, haddr_t addr, const std::string& rel_path) {
        on_path_.push_back(addr);
        auto r = walk_children(group, rel_path);
        on_path_.pop_back();
        return r;
    }

private:
    // One pass over the members in name order. Each member is opened once: a group is listed
    // and walked at once, a dataset's record is kept aside and appended after the walk of the
    // child groups, so that a group's datasets follow those of all its descendants.
    H5Result<void> walk_children(hid_t group, const std::string& rel_path) {
        LinkCollector collector;
        hsize_t idx = 0;
        if (H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, &idx, collect_link, &collector) < 0) {
            if (collector.failed) throw std::bad_alloc();
            return std::unexpected(to_err("unable to list the members of a group"));
        }
        std::stable_sort(collector.links.begin(), collector.links.end(),
                         [](const Link& a, const Link& b) { return a.text < b.text; });

        std::vector<Hdf5DatasetInfo> own_datasets;
        for (const auto& link : collector.links) {
            // External and user-defined links lead out of the file; they are no members.
            if (link.type != H5L_TYPE_HARD && link.type != H5L_TYPE_SOFT) continue;
            // A hard link holds the object's address: opening by it saves resolving the name.
            const bool hard = link.type == H5L_TYPE_HARD;
            Hid object(hard ? H5Oopen_by_addr(group, link.address) : H5Oopen(group, link.raw.c_str(), H5P_DEFAULT));
            if (!object.valid()) {
                if (link.type == H5L_TYPE_SOFT) {  // a dangling soft link names nothing
                    H5Eclear2(H5E_DEFAULT);
                    continue;
                }
                return std::unexpected(to_err("unable to open a group member"));
            }
            H5I_type_t kind = H5Iget_type(object.get());
            if (kind != H5I_GROUP && kind != H5I_DATASET) continue;  // a named datatype
            if (on_path_.size() > kMaxDepth)  // the member's depth below the starting group
                return std::unexpected(Hdf5InspectError{"groups nested more than " + std::to_string(kMaxDepth) +
                                                        " levels deep"});
            if (++listed_ > kMaxObjects)
                return std::unexpected(Hdf5InspectError{"the file lists more than " + std::to_string(kMaxObjects) +
                                                        " groups and datasets"});
            std::string rel = rel_path.empty() ? link.text : rel_path + "/" + link.text;
            haddr_t address = link.address;
            if (!hard) {
                H5O_info_t info;
                if (H5Oget_info2(object.get(), &info, H5O_INFO_BASIC) < 0)
                    return std::unexpected(to_err("unable to read the object of a group"));
                address = info.addr;
            }
            if (kind == H5I_DATASET) {
                auto info = dataset_info(object.get(), address, "/" + rel);
                if (!info) return std::unexpected(std::move(info.error()));
                own_datasets.push_back(std::move(*info));
                continue;
            }
            auto attrs = read_attributes(object.get(), address, headers_);
            if (!attrs) return std::unexpected(std::move(attrs.error()));
            groups_.push_back({"/" + rel, attrs_to_vec(*attrs)});
            // A group already on the current path is listed, but walking it again would not end.
            if (std::find(on_path_.begin(), on_path_.end(), address) != on_path_.end()) continue;
            if (auto r = walk(object.get(), address, rel); !r) return r;
        }
        for (auto& d : own_datasets) datasets_.push_back(std::move(d));
        return {};
    }

    H5Result<Hdf5DatasetInfo> dataset_info(hid_t dataset, haddr_t address, std::string path) {
        Hdf5DatasetInfo info;
        info.path = std::move(path);
        Hid space(H5Dget_space(dataset));
        int rank = space.valid() ? H5Sget_simple_extent_ndims(space.get()) : -1;
        if (rank < 0 || rank > H5S_MAX_RANK) return std::unexpected(to_err("unable to read the extents of a dataset"));
        hsize_t dims[H5S_MAX_RANK];
        if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0)
            return std::unexpected(to_err("unable to read the extents of a dataset"));
        info.shape.assign(dims, dims + rank);
        Hid type(H5Dget_type(dataset));
        if (!type.valid()) return std::unexpected(to_err("unable to read the element type of a dataset"));
        auto dtype = type_text(type.get());
        if (!dtype) return std::unexpected(std::move(dtype.error()));
        info.dtype = std::move(*dtype);
        auto attrs = read_attributes(dataset, address, headers_);
        if (!attrs) return std::unexpected(std::move(attrs.error()));
        info.attributes = attrs_to_vec(*attrs);
        return info;
    }

    std::vector<Hdf5GroupInfo>& groups_;
    std::vector<Hdf5DatasetInfo>& datasets_;
    StoredHeaders& headers_;
    std::vector<haddr_t> on_path_;  // the groups from the starting group down to the current one
    std::uint64_t listed_ = 0;
};

}  // namespace

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

void init_library() {
    H5open();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Filters are the library's own; nothing is loaded from the plugin directories.
    H5PLset_loading_state(0);
    variable_string_type(H5T_CSET_ASCII);
    variable_string_type(H5T_CSET_UTF8);
    H5Eclear2(H5E_DEFAULT);
}

Hdf5InspectError to_err(const char* what) {
    std::vector<std::string> descs;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_desc, &descs);
    H5Eclear2(H5E_DEFAULT);
    if (descs.empty()) return {what};
    std::string text = descs.front();
    if (descs.size() > 1 && descs.back() != descs.front()) text += ": " + descs.back();
    return {text::lossy_utf8(text)};
}

H5Result<Hid> open_file(const std::string& path) {
    // Probe the path ourselves so that an unreadable path reads as the operating system's
    // error; non-blocking, so that a FIFO cannot stall the open.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(io_error(errno));
    struct stat st;
    int rc = ::fstat(fd, &st);
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(io_error(err));
    if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(Hdf5InspectError{"I/O error: not a regular file"});

    Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
    // Every object is visited about once: evicting its metadata when it is closed keeps the
    // cache (whose decoded messages the library does not count against its size) from
    // growing with the number of objects, and is faster than keeping it.
    if (!fapl.valid() || H5Pset_fapl_sec2(fapl.get()) < 0 || H5Pset_file_locking(fapl.get(), false, true) < 0 ||
        H5Pset_cache(fapl.get(), 0, 16, 1048576, 0.75) < 0 || H5Pset_evict_on_close(fapl.get(), true) < 0)
        return std::unexpected(to_err("unable to set up the file access"));
    Hid file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.get()));
    if (!file.valid()) return std::unexpected(to_err("unable to open file"));
    return file;
}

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

H5Result<AttributeMap> read_attributes(hid_t object, haddr_t address, StoredHeaders& headers) {
    // The messages are checked before the library decodes them, which it does for all of them
    // when it lists the attributes. Attributes kept in a heap of their own (dense storage) have
    // no messages in the header and are not checked.
    const auto messages = stored_attributes(headers, address);
    auto overrun = [] {
        return std::unexpected(Hdf5InspectError{"an attribute overruns its message in the object header"});
    };
    if (messages && std::any_of(messages->begin(), messages->end(),
                                [](const auto& m) { return !m.room || (m.value && *m.value > *m.room); }))
        return overrun();
    NameCollector collector;
    hsize_t idx = 0;
    if (H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_NATIVE, &idx, collect_attr_name, &collector) < 0) {
        if (collector.failed) throw std::bad_alloc();
        return std::unexpected(to_err("unable to read the attributes"));
    }
    AttributeMap map;
    map.reserve(collector.names.size());
    for (const auto& name : collector.names) {
        // An attribute that cannot be opened or read, or has no value text, is left out.
        std::optional<AttributeValue> value;
        Hid attr(H5Aopen(object, name.c_str(), H5P_DEFAULT));
        // A value whose size the message does not show is held against it once decoded.
        if (attr.valid() && messages) {
            auto m = std::find_if(messages->begin(), messages->end(), [&](const auto& m) { return m.name == name; });
            if (m != messages->end() && !m->value && H5Aget_storage_size(attr.get()) > *m->room) return overrun();
        }
        if (attr.valid()) {
            try {
                value = read_value(attr.get());
            } catch (const std::bad_alloc&) {
                value.reset();  // a value too large to hold is one that cannot be read
            }
        }
        H5Eclear2(H5E_DEFAULT);
        if (value) map.emplace_back(text::lossy_utf8(name), std::move(*value));
    }
    return map;
}

std::vector<Hdf5AttributeInfo> attrs_to_vec(const AttributeMap& attributes) {
    std::vector<Hdf5AttributeInfo> out;
    out.reserve(attributes.size());
    for (const auto& [name, value] : attributes) out.push_back({name, value_text(value)});
    std::stable_sort(out.begin(), out.end(),
                     [](const Hdf5AttributeInfo& a, const Hdf5AttributeInfo& b) { return a.name < b.name; });
    return out;
}

H5Result<std::string> type_text(hid_t type) { return type_text_at(type, 0); }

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

H5Result<void> walk_group(hid_t file, const std::string& rel_path, std::vector<Hdf5GroupInfo>& groups,
                          std::vector<Hdf5DatasetInfo>& datasets) {
    Hid group(H5Gopen2(file, rel_path.empty() ? "/" : rel_path.c_str(), H5P_DEFAULT));
    if (!group.valid()) return std::unexpected(to_err("unable to open a group"));
    H5O_info_t info;
    if (H5Oget_info2(group.get(), &info, H5O_INFO_BASIC) < 0)
        return std::unexpected(to_err("unable to read the object of a group"));
    auto headers = StoredHeaders::of(file);
    if (!headers) return std::unexpected(std::move(headers.error()));
    Walker walker(groups, datasets, *headers);
    return walker.walk(group.get(), info.addr, rel_path);
}

}  // namespace korvane::hdf5
