#include "hdf5/links.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "hdf5/dense.hpp"

namespace korvane::hdf5 {

namespace {

constexpr std::uint16_t kLinkInfoMessage = 0x02;
constexpr std::uint16_t kLinkMessage = 0x06;
constexpr std::uint16_t kSymbolTableMessage = 0x11;

// Bounds of the walk of an older group's B-tree; a tree beyond them is left to the library.
constexpr unsigned kMaxGroupTreeDepth = 64;
constexpr std::uint64_t kMaxGroupNodes = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxLocalHeap = std::uint64_t{1} << 28;

constexpr const char* kOverrun = "a link overruns its message";
constexpr const char* kUnendedName = "a name in the local heap of a group runs past its end";
constexpr const char* kFreeListDamaged = "the free list of the local heap of a group is damaged";
constexpr const char* kHeapOutside = "the local heap of a group does not lie in the file";
constexpr const char* kFullNode = "a symbol table node of a group holds more entries than it has room for";

// The first field of a link message that the library cannot decode, or reads from past the
// message; none for a sound message.
std::optional<const char*> link_damage(std::string_view body, unsigned address_size) {
    // Version 1 and flags; the link type if flagged (0x08, else a hard link), the creation order
    // (0x04, 8 bytes), the name's character set (0x10); the name's length in 1, 2, 4 or 8 bytes
    // (the flags' low bits) and the name; then the value: a hard link's address, a soft link's
    // path, a user-defined link's bytes, each of the last two after its length (2 bytes).
    StoredFields f(body);
    if (f.take(1) != 1) return "a link message of an unknown version";
    const std::uint64_t flags = f.take(1);
    if (!f.whole()) return kOverrun;
    if (flags & ~std::uint64_t{0x1F}) return "a link message with unknown flags";
    const std::uint64_t type = flags & 0x08 ? f.take(1) : 0;
    if (flags & 0x04) f.take(8);
    if ((flags & 0x10) && f.take(1) > 1) return "a link name in an unknown character set";
    const std::uint64_t name = f.take(1u << (flags & 0x03));
    if (!f.whole()) return kOverrun;
    if (name == 0) return "a link with an empty name";
    if (name > f.left()) return kOverrun;
    f.bytes(name);
    if (type == 0) {
        f.take(address_size);
        return f.whole() ? std::nullopt : std::optional(kOverrun);
    }
    if (type < 64 && type != 1) return "a link of an unknown type";
    const std::uint64_t length = f.take(2);
    if (!f.whole() || length > f.left()) return kOverrun;
    if (type == 1 && length == 0) return "a soft link with an empty path";
    if (type == 64) {
        // An external link's value: version 0 and no flags in one byte, then the file's name and
        // the object's path, each ending in a NUL inside the value.
        const std::string_view value = f.bytes(length);
        if (!value.empty() && value[0] != 0) return "an external link of an unknown version or flags";
        const std::size_t file_end = value.find('\0', 1);
        if (value.empty() || file_end == std::string_view::npos ||
            value.find('\0', file_end + 1) == std::string_view::npos)
            return "an external link does not hold a file name and an object path";
    }
    return std::nullopt;
}

// The names of an older group: a version 1 B-tree of symbol table nodes, whose entries name
// offsets in the data of the group's local heap, as do the keys of the tree and the values of
// soft links. The library takes each name up to its NUL, past the heap's data if need be.
class SymbolTable {
public:
    explicit SymbolTable(StoredHeaders& headers)
        : headers_(headers), a_(headers.address_size()), l_(headers.length_size()) {}

    H5Result<void> check(std::string_view message) {
        StoredFields f(message);
        const std::uint64_t tree = f.take(a_);
        const std::uint64_t heap = f.take(a_);
        if (!f.whole() || a_ > 8 || l_ > 8) return {};
        // The local heap: "HEAP", version 0, three reserved bytes, the size of its data, the
        // offset of its free list, the address of its data.
        auto head = headers_.at(heap, 8 + 2 * l_ + a_);
        if (!head) return {};
        StoredFields h(*head);
        if (!h.starts("HEAP", 0)) return {};
        h.bytes(3);
        const std::uint64_t size = h.take(l_);
        const std::uint64_t free_list = h.take(l_);
        const std::uint64_t data = h.take(a_);
        // The library reads the data whole, of the size the header gives it, and takes it from
        // the file as it lies: data that does not lie in the file it reads from wherever that
        // size and address lead.
        if (!headers_.holds(data, size)) return std::unexpected(Hdf5InspectError{kHeapOutside});
        if (size > kMaxLocalHeap) return {};
        auto names = headers_.at(data, size);
        if (!names) return {};
        // A name ends inside the data when a NUL follows it there: when it starts no later than
        // the last NUL, which is all that is kept of the data.
        last_nul_ = names->rfind('\0');
        if (!free_list_ends(*names, free_list)) return std::unexpected(Hdf5InspectError{kFreeListDamaged});
        auto r = node(tree, 0);
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    }

private:
    bool ends_inside(std::uint64_t offset) const { return last_nul_ != std::string_view::npos && offset <= last_nul_; }

    // Whether the free list of the heap's data, starting at `first`, ends as the library reads it
    // when it loads the heap: each free block holds the offset of the next (1 ends the list) and
    // its own size, which the library reads even from a block too near the end of the data to
    // hold them, and a list that leads back on itself it follows without end.
    bool free_list_ends(std::string_view data, std::uint64_t first) const {
        constexpr std::uint64_t kEnd = 1;
        // Blocks apart hold their two fields apart: more blocks than that is a list that loops.
        for (std::uint64_t block = first, n = 0; block != kEnd; ++n) {
            if (block >= data.size()) return true;  // the library refuses it, before reading it
            if (2 * l_ > data.size() - block || n > data.size() / (2 * l_)) return false;
            StoredFields f(data, block);
            block = f.take(l_);
            if (block == 0) return true;  // refused likewise
            const std::uint64_t size = f.take(l_);
            if (size > data.size() - f.at() + 2 * l_) return true;  // and so is a block past the end
        }
        return true;
    }

    // False when the tree cannot be followed here.
    H5Result<bool> node(std::uint64_t address, unsigned depth) {
        if (depth > kMaxGroupTreeDepth || ++nodes_ > kMaxGroupNodes) return false;
        // "TREE", the node type (0: group), its level, the entries used (2), the addresses of
        // its siblings, then keys and children in turn, a key first and last: a key is a heap
        // offset, a child the address of a node one level down or, at level 0, of a symbol
        // table node.
        auto head = headers_.at(address, 8 + 2 * a_);
        if (!head) return false;
        StoredFields f(*head);
        if (f.bytes(4) != "TREE" || f.take(1) != 0) return false;
        const std::uint64_t level = f.take(1);
        const std::uint64_t entries = f.take(2);
        auto stored = headers_.at(address, 8 + 2 * a_ + entries * (l_ + a_) + l_);
        if (!stored) return false;
        StoredFields e(*stored, 8 + 2 * a_);
        std::vector<std::uint64_t> children;
        children.reserve(entries);
        for (std::uint64_t i = 0; i <= entries; ++i) {
            if (entries > 0 && !ends_inside(e.take(l_))) return std::unexpected(Hdf5InspectError{kUnendedName});
            if (i < entries) children.push_back(e.take(a_));
        }
        for (std::uint64_t child : children) {
            auto r = level > 0 ? node(child, depth + 1) : symbols(child);
            if (!r || !*r) return r;
        }
        return true;
    }

    H5Result<bool> symbols(std::uint64_t address) {
        if (++nodes_ > kMaxGroupNodes) return false;
        // "SNOD", version 1, a reserved byte, the number of entries (2), then the entries: the
        // name's heap offset, the object's address, the cache type (4), 4 reserved bytes and 16
        // of scratch pad, which for a soft link (cache type 2) starts with its value's offset (4).
        auto head = headers_.at(address, 8);
        if (!head) return false;
        StoredFields f(*head);
        if (!f.starts("SNOD", 1)) return false;
        f.take(1);
        const std::uint64_t count = f.take(2);
        // The library decodes as many entries as the node claims into room for as many as the
        // file's nodes hold.
        if (count > 2 * std::uint64_t{headers_.symbol_leaf_k()}) return std::unexpected(Hdf5InspectError{kFullNode});
        const std::uint64_t entry = l_ + a_ + 24;
        auto stored = headers_.at(address + 8, count * entry);
        if (!stored) return false;
        for (std::uint64_t i = 0; i < count; ++i) {
            StoredFields e(*stored, i * entry);
            const std::uint64_t name = e.take(l_);
            e.take(a_);
            const std::uint64_t cache = e.take(4);
            e.take(4);
            if (!ends_inside(name) || (cache == 2 && !ends_inside(e.take(4))))
                return std::unexpected(Hdf5InspectError{kUnendedName});
        }
        return true;
    }

    StoredHeaders& headers_;
    const unsigned a_, l_;
    std::size_t last_nul_ = std::string_view::npos;
    std::uint64_t nodes_ = 0;
};

}  // namespace

H5Result<void> check_links(StoredHeaders& headers, const std::optional<StoredObject>& group) {
    if (!group) return {};
    const unsigned address_size = headers.address_size();
    std::optional<std::string_view> link_info, symbol_table;
    for (const auto& m : group->messages()) {
        if (m.type == kLinkMessage) {
            if (auto damage = link_damage(group->body(m), address_size))
                return std::unexpected(Hdf5InspectError{*damage});
        } else if (m.type == kLinkInfoMessage) {
            if (!link_info) link_info = group->body(m);  // the library reads the first of each
        } else if (m.type == kSymbolTableMessage) {
            if (!symbol_table) symbol_table = group->body(m);
        }
    }
    // A group with link info keeps its links in its header or in dense storage; the library
    // reads a symbol table only where there is none.
    if (link_info) {
        auto dense = dense_storage(*link_info, true, headers);
        if (!dense) return {};
        auto r = each_indexed_object(headers, *dense, kLinkNameIndex, [&](const HeapObject& o) -> H5Result<void> {
            if (auto damage = link_damage(o.bytes, address_size)) return std::unexpected(Hdf5InspectError{*damage});
            return {};
        });
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    }
    if (symbol_table) return SymbolTable(headers).check(*symbol_table);
    return {};
}

}  // namespace korvane::hdf5
