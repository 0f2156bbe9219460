#include "hdf5/h5.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <optional>
#include <unordered_set>

#include "core/error.hpp"
#include "core/support/text.hpp"
#include "hdf5/links.hpp"

namespace korvane::hdf5 {

namespace {

// Hard-link cycles are cut by the path guard; the depth bound keeps a crafted file with a
// very deep (acyclic) hierarchy from exhausting the stack, and the object bound keeps a file
// whose groups are reached by many names from making the listing explode.
constexpr int kMaxDepth = 1000;
constexpr std::uint64_t kMaxObjects = std::uint64_t{1} << 20;
// The soft links that the library follows on one path, the first one included.
constexpr int kMaxSoftLinks = 16;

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

// `stored` is the attribute's message as stored, if it was found.
std::optional<AttributeValue> read_value(hid_t attr, const StoredAttribute* stored, StoredHeaders& headers) {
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
    const H5T_class_t cls = H5Tget_class(type.get());
    // Numbers are converted through the bit fields of their type as the file gives them, and
    // where those lie beyond the type's bytes, so do the bits the value is made of.
    if ((cls == H5T_INTEGER || cls == H5T_FLOAT) && !fits_its_bytes(type.get())) return std::nullopt;
    switch (cls) {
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
                // The library copies each string's heap object whole, whatever length the value
                // gives it; a value whose references are not seen to match is not read.
                auto held = strings_in_heap(stored, headers, n);
                if (!held) return std::nullopt;
                // Characters of the type that strings are read as are the heap objects' bytes,
                // which the library would copy as they are, up to a NUL that ends the string:
                // they are taken from there, without the library's copy of each object.
                const htri_t same = H5Tequal(type.get(), mem);
                if (same > 0) {
                    for (const std::string& s : *held)
                        v.strings.push_back(text::lossy_utf8(std::string_view(s).substr(0, s.find('\0'))));
                    return v;
                }
                // The characters of a string of another type than `mem` are converted through
                // their own type, as numbers are.
                if (same < 0 || !fits_its_bytes(type.get())) return std::nullopt;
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
    std::size_t size;  // of the path with its NUL, for a soft link
};

struct LinkCollector {
    std::vector<Link> links;
    bool failed = false;
};

herr_t collect_link(hid_t, const char* name, const H5L_info_t* info, void* data) {
    auto* c = static_cast<LinkCollector*>(data);
    try {
        const bool hard = info->type == H5L_TYPE_HARD;
        c->links.push_back({name, text::lossy_utf8(name), info->type, hard ? info->u.address : HADDR_UNDEF,
                            hard ? 0 : info->u.val_size});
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

    // `stored` is the group's header as stored (none when it cannot be followed).
    H5Result<void> walk(hid_t group, haddr_t addr, const std::optional<StoredObject>& stored,
                        const std::string& rel_path) {
        if (auto r = check_members(addr, stored); !r) return r;
        on_path_.push_back(addr);
        auto r = walk_children(group, addr, rel_path);
        on_path_.pop_back();
        return r;
    }

private:
    // The library decodes the links of a group whenever it lists them or looks a name up among
    // them; each group's are checked once, before the first of these.
    H5Result<void> check_members(haddr_t address, const std::optional<StoredObject>& stored) {
        if (checked_.contains(address)) return {};
        if (auto r = check_links(headers_, stored); !r) return r;
        checked_.insert(address);
        return {};
    }

    // The address of the object that the path of a soft link leads to from `group` (at
    // `address`), found as the library finds it, one name at a time, but with the links of
    // each object on the way checked before a name is looked up among them: the library would
    // decode the links of every group on the path. None when the path leads to nothing in the
    // file: no object by that name, more soft links than the library follows, or a link out of
    // the file (external or user-defined).
    H5Result<std::optional<haddr_t>> follow(hid_t group, haddr_t address, std::string_view path, int& hops) {
        Hid held;  // the object on the path that `at` names, once it is not `group`
        hid_t at = group;
        if (path.starts_with('/')) {
            if (!root_) {
                Hid root(H5Gopen2(group, "/", H5P_DEFAULT));
                H5O_info_t info;
                if (!root.valid() || H5Oget_info2(root.get(), &info, H5O_INFO_BASIC) < 0)
                    return std::unexpected(to_err("unable to open the root group"));
                root_ = std::make_pair(std::move(root), info.addr);
            }
            at = root_->first.get();
            address = root_->second;
        }
        for (std::size_t i = 0; i < path.size();) {
            const std::size_t end = std::min(path.find('/', i), path.size());
            const std::string name(path.substr(i, end - i));
            i = end + 1;
            if (name.empty() || name == ".") continue;
            if (!checked_.contains(address))
                if (auto r = check_members(address, StoredObject::read(headers_, address)); !r)
                    return std::unexpected(std::move(r.error()));
            H5L_info_t info;
            if (H5Lget_info(at, name.c_str(), &info, H5P_DEFAULT) < 0) {
                H5Eclear2(H5E_DEFAULT);
                return std::nullopt;
            }
            haddr_t next = info.u.address;
            if (info.type == H5L_TYPE_SOFT) {
                auto target = soft_target(at, address, name.c_str(), info.u.val_size, hops);
                if (!target || !*target) return target;
                next = **target;
            } else if (info.type != H5L_TYPE_HARD) {
                return std::nullopt;
            }
            address = next;
            if (path.find_first_not_of('/', i) == std::string_view::npos) break;
            // Opening an object decodes its element type, if it has one.
            if (auto r = check_datatype_message(StoredObject::read(headers_, address)); !r)
                return std::unexpected(std::move(r.error()));
            held = Hid(H5Oopen_by_addr(at, address));
            if (!held.valid()) {
                H5Eclear2(H5E_DEFAULT);
                return std::nullopt;
            }
            at = held.get();
        }
        return address;
    }

    // Where the soft link `name` of `group` (at `address`), whose path takes `size` bytes with
    // its NUL, leads; `hops` counts the soft links followed, which the library stops at 16.
    H5Result<std::optional<haddr_t>> soft_target(hid_t group, haddr_t address, const char* name, std::size_t size,
                                                 int& hops) {
        if (++hops > kMaxSoftLinks || size == 0) return std::nullopt;
        std::string path(size, '\0');
        if (H5Lget_val(group, name, path.data(), path.size(), H5P_DEFAULT) < 0) {
            H5Eclear2(H5E_DEFAULT);
            return std::nullopt;
        }
        path.resize(path.find('\0'));
        return follow(group, address, path, hops);
    }

    // One pass over the members in name order. Each member is opened once: a group is listed
    // and walked at once, a dataset's record is kept aside and appended after the walk of the
    // child groups, so that a group's datasets follow those of all its descendants.
    H5Result<void> walk_children(hid_t group, haddr_t group_address, const std::string& rel_path) {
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
            // A hard link holds the object's address, a soft link's is found here: opening by it
            // saves resolving the name, and its header is read as stored before the library
            // decodes any of it.
            const bool hard = link.type == H5L_TYPE_HARD;
            haddr_t address = link.address;
            if (!hard) {
                int hops = 0;
                auto target = soft_target(group, group_address, link.raw.c_str(), link.size, hops);
                if (!target) return std::unexpected(std::move(target.error()));
                if (!*target) continue;  // a dangling soft link names nothing
                address = **target;
            }
            std::optional<StoredObject> stored = StoredObject::read(headers_, address);
            if (auto r = check_datatype_message(stored); !r) return r;
            Hid object(H5Oopen_by_addr(group, address));
            if (!object.valid()) {
                if (!hard) {  // nor does one whose object cannot be opened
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
            if (kind == H5I_DATASET) {
                auto info = dataset_info(object.get(), stored, "/" + rel);
                if (!info) return std::unexpected(std::move(info.error()));
                own_datasets.push_back(std::move(*info));
                continue;
            }
            auto attrs = read_attributes(object.get(), stored, headers_);
            if (!attrs) return std::unexpected(std::move(attrs.error()));
            groups_.push_back({"/" + rel, attrs_to_vec(*attrs)});
            // A group already on the current path is listed, but walking it again would not end.
            if (std::find(on_path_.begin(), on_path_.end(), address) != on_path_.end()) continue;
            if (auto r = walk(object.get(), address, stored, rel); !r) return r;
        }
        for (auto& d : own_datasets) datasets_.push_back(std::move(d));
        return {};
    }

    H5Result<Hdf5DatasetInfo> dataset_info(hid_t dataset, const std::optional<StoredObject>& stored, std::string path) {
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
        auto attrs = read_attributes(dataset, stored, headers_);
        if (!attrs) return std::unexpected(std::move(attrs.error()));
        info.attributes = attrs_to_vec(*attrs);
        return info;
    }

    std::vector<Hdf5GroupInfo>& groups_;
    std::vector<Hdf5DatasetInfo>& datasets_;
    StoredHeaders& headers_;
    std::vector<haddr_t> on_path_;  // the groups from the starting group down to the current one
    std::uint64_t listed_ = 0;
    std::unordered_set<haddr_t> checked_;  // the objects whose links were checked
    std::optional<std::pair<Hid, haddr_t>> root_;
};

}  // namespace

Hdf5InspectError io_error(int err) { return {"I/O error: " + os_error_text(err)}; }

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

H5Result<AttributeMap> read_attributes(hid_t object, const std::optional<StoredObject>& stored, StoredHeaders& headers) {
    // The messages are checked before the library decodes them, which it does for all of them
    // when it lists the attributes, those kept in a heap of their own (dense storage) too.
    const AttributeMessages messages(headers, stored);
    if (auto r = messages.check(); !r) return std::unexpected(std::move(r.error()));
    NameCollector collector;
    hsize_t idx = 0;
    if (H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_NATIVE, &idx, collect_attr_name, &collector) < 0) {
        if (collector.failed) throw std::bad_alloc();
        return std::unexpected(to_err("unable to read the attributes"));
    }
    AttributeMap map;
    map.reserve(collector.names.size());
    for (const auto& name : collector.names) {
        // An attribute that cannot be opened or read, or has no value text, is left out; so is
        // one whose element type does not lie within its field of the message.
        const StoredAttribute* stored = messages.find(name);
        if (stored && !stored->type_fits) continue;
        std::optional<AttributeValue> value;
        Hid attr(H5Aopen(object, name.c_str(), H5P_DEFAULT));
        if (attr.valid()) {
            // A value whose size the message does not show is held against it once decoded.
            if (auto r = messages.check(name, attr.get()); !r) return std::unexpected(std::move(r.error()));
            try {
                value = read_value(attr.get(), stored, headers);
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
    return walker.walk(group.get(), info.addr, StoredObject::read(*headers, info.addr), rel_path);
}

}  // namespace korvane::hdf5
