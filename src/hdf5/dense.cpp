#include "hdf5/dense.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hdf5/h5.hpp"

namespace korvane::hdf5 {

// The library lists a group's links into a table that it sizes by the count of the index.
const DenseIndex kLinkNameIndex{5, 11, 4, 7, -1, true, "a group's link index names an object outside its heap",
                                "the dense link storage of a group is damaged"};
const DenseIndex kAttributeNameIndex{8, 17, 0, 8, 8, false,
                                     "an object's attribute index names an object outside its heap",
                                     "the dense attribute storage of an object is damaged"};

namespace {

// Bounds of what is followed here; storage beyond them is left to the library. A B-tree of
// this depth would hold more records than any file does.
constexpr unsigned kMaxTreeDepth = 16;
constexpr std::uint64_t kMaxRecords = std::uint64_t{1} << 22;
constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxNodeSize = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxBlockSize = std::uint64_t{1} << 26;      // a direct block or a huge object
constexpr std::uint64_t kMaxBlockEntries = std::uint64_t{1} << 20;  // of all indirect blocks read
constexpr unsigned kNodePrefix = 10;  // signature, version, type and checksum of a B-tree node
constexpr unsigned kSharedFlag = 0x02;  // of a message: it is held elsewhere
// The largest doubling table that the library makes: its width and its direct blocks.
constexpr std::uint64_t kMaxHeapWidth = std::uint64_t{1} << 16;
constexpr std::uint64_t kMaxDirectBlockSize = std::uint64_t{1} << 31;

// Bob Jenkins' lookup3 (hashlittle), the checksum of HDF5's newer metadata.
std::uint32_t lookup3(std::string_view data) {
    auto rot = [](std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); };
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
    auto word = [&](std::size_t i, std::size_t n) {  // up to 4 bytes from i, little-endian
        std::uint32_t w = 0;
        for (std::size_t k = 0; k < n; ++k) w |= byte(i + k) << (8 * k);
        return w;
    };
    std::uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + static_cast<std::uint32_t>(data.size());
    std::size_t at = 0, left = data.size();
    while (left > 12) {
        a += word(at, 4);
        b += word(at + 4, 4);
        c += word(at + 8, 4);
        a -= c; a ^= rot(c, 4); c += b;
        b -= a; b ^= rot(a, 6); a += c;
        c -= b; c ^= rot(b, 8); b += a;
        a -= c; a ^= rot(c, 16); c += b;
        b -= a; b ^= rot(a, 19); a += c;
        c -= b; c ^= rot(b, 4); b += a;
        at += 12;
        left -= 12;
    }
    if (left == 0) return c;
    a += word(at, std::min<std::size_t>(left, 4));
    if (left > 4) b += word(at + 4, std::min<std::size_t>(left - 4, 4));
    if (left > 8) c += word(at + 8, left - 8);
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
    return c;
}

// Whether the last four bytes are the checksum of those before them.
bool sealed(std::string_view bytes) {
    if (bytes.size() < 4) return false;
    return StoredFields(bytes, bytes.size() - 4).take(4) == lookup3(bytes.substr(0, bytes.size() - 4));
}

// The number of bytes that hold any count up to `n`.
unsigned count_size(std::uint64_t n) { return n == 0 ? 1 : (static_cast<unsigned>(std::bit_width(n)) - 1) / 8 + 1; }

// What a read found: the storage is damaged (an error), cannot be followed here (none), or was read.
template <class T>
using Found = H5Result<std::optional<T>>;

Hdf5InspectError error(const char* text) { return {text}; }

// ---- version 2 B-trees ----

// The records of a version 2 B-tree of one record type, in the order of the tree. A node holds
// no count of its own records: its parent (the header, for the root) does, and the library
// decodes that many into room for the most the node can hold, so a larger count is damage.
// Where the library sizes a table by the count of all records that the header declares (`exact`,
// as for a group's links), a tree that holds another number is damage too.
class TreeRecords {
public:
    TreeRecords(StoredHeaders& headers, unsigned type, unsigned record_size, bool exact, const char* damaged)
        : headers_(headers), type_(type), record_size_(record_size), exact_(exact), damaged_(damaged) {}

    Found<std::string> read(std::uint64_t address) {
        const unsigned a = headers_.address_size(), l = headers_.length_size();
        // "BTHD", version, type, node size (4), record size (2), depth (2), split and merge
        // percentages, the root's address and record count (2), the records in all (a length).
        auto head = headers_.at(address, 16 + a + 2 + l + 4);
        if (!head) return std::unexpected(error(damaged_));
        StoredFields f(*head);
        if (!f.starts("BTHD", 0) || f.take(1) != type_ || !sealed(*head)) return std::unexpected(error(damaged_));
        node_size_ = f.take(4);
        const std::uint64_t record_size = f.take(2);
        const std::uint64_t depth = f.take(2);
        f.take(2);
        const std::uint64_t root = f.take(a);
        const std::uint64_t root_records = f.take(2);
        declared_ = f.take(l);
        // The library takes its nodes' capacities from the node and record sizes as stored, and
        // only ever writes trees of its own record size whose nodes hold records at every depth:
        // any other is damage, that it would divide by or decode records of another shape with.
        // A tree larger than is followed here is left to it, unless it cannot be in the file.
        // Each internal node of a tree has two children or more, and each leaf a record or more:
        // a tree of depth d holds 2^d records or more.
        if (record_size != record_size_ || node_size_ < kNodePrefix + record_size_ ||
            (exact_ && declared_ > headers_.file_size() / record_size_) ||
            (depth > 0 && (depth >= 64 || declared_ >> depth == 0)))
            return std::unexpected(error(damaged_));
        if (node_size_ > kMaxNodeSize || depth > kMaxTreeDepth || (exact_ && declared_ > kMaxRecords)) {
            if (undefined_address(root, a)) return std::nullopt;
            auto prefix = headers_.at(root, 6);
            if (!prefix || !headers_.holds(root, node_size_) || !StoredFields(*prefix).starts(depth ? "BTIN" : "BTLF", 0) ||
                static_cast<unsigned char>((*prefix)[5]) != type_)
                return std::unexpected(error(damaged_));
            return std::nullopt;
        }
        limit_ = exact_ ? declared_ : kMaxRecords;
        // The most records a node holds at each depth, and the sizes of the counts of a child's
        // records and of all records below it, as the library derives them from the node size.
        most_.assign(1, (node_size_ - kNodePrefix) / record_size_);
        count_size_ = count_size(most_[0]);
        below_size_.assign(1, 0);
        std::uint64_t below = most_[0];
        for (unsigned d = 1; d <= depth; ++d) {
            const std::uint64_t pointer = a + count_size_ + below_size_[d - 1];
            const std::uint64_t most =
                node_size_ < kNodePrefix + pointer ? 0 : (node_size_ - kNodePrefix - pointer) / (record_size_ + pointer);
            if (most == 0) return std::unexpected(error(damaged_));
            most_.push_back(most);
            below = saturating_mul(most + 1, below);
            below = below > std::numeric_limits<std::uint64_t>::max() - most ? below : below + most;
            below_size_.push_back(count_size(below));
        }
        if (!undefined_address(root, a)) {
            auto r = node(root, root_records, static_cast<unsigned>(depth));
            if (!r) return std::unexpected(std::move(r.error()));
            if (!*r) return std::nullopt;
        }
        if (exact_ && records_.size() != declared_ * record_size_) return std::unexpected(error(damaged_));
        return std::move(records_);
    }

private:
    // Appends records of a node: more than the header declares are damage where the count
    // must match, and past the bound of the reader otherwise.
    H5Result<bool> keep(std::string_view records) {
        if (records_.size() + records.size() > limit_ * record_size_)
            return exact_ ? H5Result<bool>(std::unexpected(error(damaged_))) : false;
        records_.append(records);
        return true;
    }

    H5Result<bool> node(std::uint64_t address, std::uint64_t count, unsigned depth) {
        if (count > most_[depth]) return std::unexpected(error(damaged_));
        if (++nodes_ > kMaxNodes) return false;
        const unsigned a = headers_.address_size();
        const std::uint64_t pointer = depth == 0 ? 0 : a + count_size_ + (depth > 1 ? below_size_[depth - 1] : 0);
        const std::uint64_t used = 6 + count * record_size_ + (depth == 0 ? 0 : (count + 1) * pointer);
        auto stored = headers_.at(address, node_size_);
        if (!stored) return std::unexpected(error(damaged_));
        StoredFields f(*stored);
        if (!f.starts(depth == 0 ? "BTLF" : "BTIN", 0) || f.take(1) != type_ || used + 4 > stored->size() ||
            !sealed(stored->substr(0, used + 4)))
            return std::unexpected(error(damaged_));
        // The records are taken before the children are read, which moves the window.
        const std::string image(stored->substr(0, used));
        const std::string_view records = std::string_view(image).substr(6, count * record_size_);
        if (depth == 0) return keep(records);
        StoredFields children(image, 6 + count * record_size_);
        for (std::uint64_t i = 0; i <= count; ++i) {
            const std::uint64_t child = children.take(a);
            const std::uint64_t child_count = children.take(count_size_);
            if (depth > 1) children.take(below_size_[depth - 1]);
            if (undefined_address(child, a)) return std::unexpected(error(damaged_));
            auto r = node(child, child_count, depth - 1);
            if (r && *r && i < count) r = keep(records.substr(i * record_size_, record_size_));
            if (!r || !*r) return r;
        }
        return true;
    }

    StoredHeaders& headers_;
    const unsigned type_;
    const std::uint64_t record_size_;
    const bool exact_;
    const char* damaged_;
    std::uint64_t node_size_ = 0;
    std::uint64_t declared_ = 0;
    std::uint64_t limit_ = 0;  // of records
    std::uint64_t nodes_ = 0;
    unsigned count_size_ = 0;               // of a child's record count
    std::vector<std::uint64_t> most_;       // records a node holds, by depth
    std::vector<unsigned> below_size_;      // of the count of all records below a node, by its depth
    std::string records_;
};

// ---- fractal heaps ----

// Where one object of the heap lies: a managed object in a direct block (`block`, of `size`
// bytes, at heap offset `offset`), a huge object at `block` on its own, or a tiny object within
// its heap ID.
struct Place {
    enum Kind { managed, huge, tiny } kind;
    std::uint64_t block;
    std::uint64_t size;
    std::uint64_t offset;
    std::uint64_t length;
    std::size_t record;
};

class Heap {
public:
    Heap(StoredHeaders& headers, const DenseIndex& index) : headers_(headers), index_(index) {}

    // The header: false when the heap cannot be followed here. Like the blocks, a header that
    // is not in the file is damage: the library would find that out with a group's link table
    // half filled.
    H5Result<bool> open(std::uint64_t address) {
        a_ = headers_.address_size();
        l_ = headers_.length_size();
        address_ = address;
        // "FRHP", version, ID length (2), filter info length (2), flags, the largest managed
        // object (4), then ten lengths and two addresses about huge objects, free space and
        // counts, the doubling table (width (2), starting and largest direct block size, the
        // bits of heap offsets (2), starting rows (2), the root's address, its rows (2)); with
        // filters, the root direct block's size and filter mask and the filters; the checksum.
        const std::uint64_t unfiltered = 26 + 12 * l_ + 3 * a_;
        auto head = headers_.at(address, unfiltered);
        if (!head) return std::unexpected(error(index_.damaged));
        StoredFields f(*head);
        if (!f.starts("FRHP", 0)) return std::unexpected(error(index_.damaged));
        id_size_ = f.take(2);
        if (const std::uint64_t filters = f.take(2); filters != 0) {
            // Filtered blocks are left to the library, once the header is seen to be whole.
            auto filtered = headers_.at(address, unfiltered + l_ + 4 + filters);
            if (!filtered || !sealed(*filtered)) return std::unexpected(error(index_.damaged));
            return false;
        }
        if (!sealed(*head)) return std::unexpected(error(index_.damaged));
        checksummed_ = f.take(1) & 0x02;
        max_managed_ = f.take(4);
        f.take(l_);
        huge_tree_ = f.take(a_);
        f.take(l_);
        f.take(a_);
        managed_size_ = f.take(l_);
        for (int i = 0; i < 7; ++i) f.take(l_);
        width_ = f.take(2);
        start_ = f.take(l_);
        max_direct_ = f.take(l_);
        const std::uint64_t max_index = f.take(2);
        f.take(2);
        root_ = f.take(a_);
        root_rows_ = f.take(2);

        // The library derives the places of blocks and objects from the doubling table and the
        // ID length without checking them, as it only ever writes tables of powers of two that
        // fit the heap's IDs and offsets: any other is damage, which would have it divide by
        // zero, allocate what the file does not hold or decode IDs of another shape.
        auto power_of_two = [](std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; };
        if (!power_of_two(width_) || width_ > kMaxHeapWidth || !power_of_two(start_) || !power_of_two(max_direct_) ||
            start_ > max_direct_ || max_direct_ > kMaxDirectBlockSize || max_index == 0 || max_index > 8 * l_)
            return std::unexpected(error(index_.damaged));
        width_bits_ = std::countr_zero(width_);
        start_bits_ = std::countr_zero(start_);
        const unsigned direct_bits = std::countr_zero(max_direct_);
        first_row_bits_ = start_bits_ + width_bits_;
        direct_rows_ = direct_bits - start_bits_ + 2;
        offset_size_ = static_cast<unsigned>((max_index + 7) / 8);
        length_size_ = std::min((direct_bits + 7) / 8, count_size(max_managed_));
        if (max_index < first_row_bits_ || root_rows_ > max_index - first_row_bits_ + 1 ||
            id_size_ != index_.id_size || 1 + offset_size_ + length_size_ > id_size_)
            return std::unexpected(error(index_.damaged));
        // Sound, but larger than what is followed here.
        if (max_direct_ > kMaxBlockSize) return false;
        huge_direct_ = a_ + l_ <= id_size_ - 1;
        huge_id_size_ = huge_direct_ ? a_ + l_ : std::min(id_size_ - 1, 8u);
        return true;
    }

    // Where the object of one heap ID lies: an error when it is not in the heap, none when it
    // cannot be followed here.
    Found<Place> place(std::string_view id, std::size_t record) {
        StoredFields f(id);
        const unsigned flags = static_cast<unsigned>(f.take(1));
        if (flags & 0xC0) return std::unexpected(error(index_.outside));  // an ID of another version
        switch (flags & 0x30) {
            case 0x00: {
                const std::uint64_t offset = f.take(offset_size_);
                const std::uint64_t length = f.take(length_size_);
                if (offset == 0 || offset > managed_size_ || length == 0 || length > max_direct_ ||
                    length > max_managed_)
                    return std::unexpected(error(index_.outside));
                return managed(offset, length, record);
            }
            case 0x10: return huge(f, record);
            case 0x20: {
                // The length less one in the flags' low bits (with a second byte when IDs are long).
                const bool extended = id_size_ - 1 > 16;
                const std::uint64_t length = (extended ? (flags & 0x0F) << 8 | f.take(1) : flags & 0x0F) + 1;
                const std::uint64_t at = extended ? 2 : 1;
                if (length > id.size() - at) return std::unexpected(error(index_.outside));
                return Place{Place::tiny, 0, 0, at, length, record};
            }
            default: return std::unexpected(error(index_.outside));
        }
    }

    // The direct block `place.block` as stored, with its prefix checked, copied to `image`. The
    // block's own offset in the heap, which the library subtracts from an object's, goes to
    // `offset`.
    H5Result<std::string_view> block(const Place& place, std::string& image, std::uint64_t& offset) {
        auto stored = headers_.at(place.block, place.size);
        if (!stored) return std::unexpected(error(index_.outside));
        image.assign(*stored);
        // "FHDB", version, the heap's address, the block's offset, its checksum if the heap has
        // them, computed over the block with the checksum's place zeroed.
        StoredFields f(image);
        if (!f.starts("FHDB", 0) || f.take(a_) != address_) return std::unexpected(error(index_.damaged));
        offset = f.take(offset_size_);
        if (checksummed_) {
            const std::size_t at = f.at();
            const std::uint64_t checksum = f.take(4);
            if (!f.whole()) return std::unexpected(error(index_.damaged));
            std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at), 4, '\0');
            const bool good = lookup3(image) == checksum;
            for (unsigned i = 0; i < 4; ++i) image[at + i] = static_cast<char>(checksum >> (8 * i));
            if (!good) return std::unexpected(error(index_.damaged));
        }
        if (!f.whole()) return std::unexpected(error(index_.damaged));
        return std::string_view(image);
    }

    std::uint64_t block_prefix() const { return 5 + a_ + offset_size_ + (checksummed_ ? 4 : 0); }

private:
    struct Indirect {
        std::uint64_t offset;                 // in the heap, as the block states it
        unsigned rows;
        std::vector<std::uint64_t> children;  // rows x width
    };

    std::uint64_t row_size(unsigned row) const { return row == 0 ? start_ : start_ << (row - 1); }

    // The row and column of the block that holds heap offset `offset` in an indirect block.
    std::pair<unsigned, std::uint64_t> cell(std::uint64_t offset) const {
        if (offset < start_ * width_) return {0, offset / start_};
        const unsigned high = static_cast<unsigned>(std::bit_width(offset)) - 1;
        const unsigned row = high - first_row_bits_ + 1;
        return {row, (offset - (std::uint64_t{1} << high)) / row_size(row)};
    }

    Found<Place> managed(std::uint64_t offset, std::uint64_t length, std::size_t record) {
        if (root_rows_ == 0) return Place{Place::managed, root_, start_, offset, length, record};
        // Down the indirect blocks as the library goes: each block's offset as it states it.
        auto block = indirect(root_, root_rows_);
        if (!block) return std::unexpected(std::move(block.error()));
        if (!*block) return std::nullopt;
        const Indirect* at = **block;
        auto [row, column] = cell(offset);
        while (row >= direct_rows_) {
            // A child indirect block has fewer rows than its parent.
            if (row >= at->rows || row <= width_bits_ || row - width_bits_ >= at->rows)
                return std::unexpected(error(index_.outside));
            const std::uint64_t child = at->children[row * width_ + column];
            if (undefined_address(child, a_)) return std::unexpected(error(index_.outside));
            block = indirect(child, row - width_bits_);
            if (!block) return std::unexpected(std::move(block.error()));
            if (!*block) return std::nullopt;
            at = **block;
            if (at->offset > offset) return std::unexpected(error(index_.outside));
            std::tie(row, column) = cell(offset - at->offset);
        }
        if (row >= at->rows) return std::unexpected(error(index_.outside));
        const std::uint64_t direct = at->children[row * width_ + column];
        if (undefined_address(direct, a_)) return std::unexpected(error(index_.outside));
        return Place{Place::managed, direct, row_size(row), offset, length, record};
    }

    // An indirect block of `rows` rows, read once: none when it cannot be followed here.
    Found<const Indirect*> indirect(std::uint64_t address, unsigned rows) {
        const auto key = std::make_pair(address, rows);
        if (auto it = indirect_.find(key); it != indirect_.end()) return &it->second;
        const std::uint64_t entries = std::uint64_t{rows} * width_;
        if (entries > kMaxBlockEntries - entries_read_) return std::nullopt;
        entries_read_ += entries;
        // "FHIB", version, the heap's address, the block's offset, a child's address for each
        // entry (unfiltered heaps), the checksum.
        auto stored = headers_.at(address, 5 + a_ + offset_size_ + entries * a_ + 4);
        if (!stored) return std::unexpected(error(index_.outside));
        StoredFields f(*stored);
        if (!f.starts("FHIB", 0) || f.take(a_) != address_ || !sealed(*stored))
            return std::unexpected(error(index_.damaged));
        Indirect block{f.take(offset_size_), rows, {}};
        block.children.resize(entries);
        for (auto& child : block.children) child = f.take(a_);
        return &indirect_.emplace(key, std::move(block)).first->second;
    }

    Found<Place> huge(StoredFields& f, std::size_t record) {
        std::uint64_t address = 0, length = 0;
        if (huge_direct_) {
            address = f.take(a_);
            length = f.take(l_);
        } else {
            // An indirect ID is a number that the heap's own B-tree of huge objects maps to the
            // object's address and length (records: address, length, ID).
            const std::uint64_t id = f.take(huge_id_size_);
            if (!huge_records_) {
                if (undefined_address(huge_tree_, a_)) return std::unexpected(error(index_.outside));
                auto records = TreeRecords(headers_, 1, a_ + 2 * l_, false, index_.damaged).read(huge_tree_);
                if (!records) return std::unexpected(std::move(records.error()));
                if (!*records) return std::nullopt;
                huge_records_ = std::move(**records);
            }
            const std::size_t size = a_ + 2 * l_;
            bool found = false;
            for (std::size_t at = 0; !found && at < huge_records_->size(); at += size) {
                StoredFields r(std::string_view(*huge_records_).substr(at, size));
                address = r.take(a_);
                length = r.take(l_);
                found = r.take(l_) == id;
            }
            if (!found) return std::unexpected(error(index_.outside));
        }
        if (length == 0) return std::unexpected(error(index_.outside));
        if (length > kMaxBlockSize) return std::nullopt;
        return Place{Place::huge, address, length, 0, length, record};
    }

    StoredHeaders& headers_;
    const DenseIndex& index_;
    std::uint64_t address_ = 0;
    unsigned a_ = 8, l_ = 8;
    unsigned id_size_ = 0;
    bool checksummed_ = false;
    std::uint64_t max_managed_ = 0, huge_tree_ = 0, managed_size_ = 0;
    std::uint64_t width_ = 0, start_ = 0, max_direct_ = 0, root_ = 0;
    unsigned root_rows_ = 0, width_bits_ = 0, start_bits_ = 0, first_row_bits_ = 0, direct_rows_ = 0;
    unsigned offset_size_ = 0, length_size_ = 0, huge_id_size_ = 0;
    bool huge_direct_ = false;
    std::map<std::pair<std::uint64_t, unsigned>, Indirect> indirect_;
    std::uint64_t entries_read_ = 0;
    std::optional<std::string> huge_records_;
};

}  // namespace

bool undefined_address(std::uint64_t address, unsigned size) {
    return address == (size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1);
}

std::optional<DenseStorage> dense_storage(std::string_view info, bool link_info, const StoredHeaders& headers) {
    // Version 0, flags (creation order tracked, indexed), the largest creation order if tracked
    // (8 bytes for links, 2 for attributes), the heap's address, the name index's address.
    StoredFields f(info);
    if (f.take(1) != 0) return std::nullopt;
    const std::uint64_t flags = f.take(1);
    if (flags & 0x01) f.take(link_info ? 8 : 2);
    const unsigned a = headers.address_size();
    const std::uint64_t heap = f.take(a);
    const std::uint64_t names = f.take(a);
    if (!f.whole() || a > 8 || undefined_address(heap, a)) return std::nullopt;
    return DenseStorage{heap, names};
}

H5Result<bool> each_indexed_object(StoredHeaders& headers, const DenseStorage& storage, const DenseIndex& index,
                                   const HeapObjectVisit& visit) {
    const unsigned a = headers.address_size();
    if (a > 8 || headers.length_size() > 8 || undefined_address(storage.names, a)) return false;
    TreeRecords tree(headers, index.record_type, index.record_size, index.exact_count, index.damaged);
    auto records = tree.read(storage.names);
    if (!records) return std::unexpected(std::move(records.error()));
    if (!*records) return false;
    const std::string_view all = **records;
    if (all.empty()) return true;
    Heap heap(headers, index);
    auto opened = heap.open(storage.heap);
    if (!opened || !*opened) return opened;

    // Every object is placed before any is read, so that nothing is visited in storage that
    // cannot be followed; then each direct block is read once for all the objects it holds.
    auto record = [&](std::size_t i) { return all.substr(i * index.record_size, index.record_size); };
    std::vector<Place> places;
    places.reserve(all.size() / index.record_size);
    for (std::size_t i = 0; i < all.size() / index.record_size; ++i) {
        // A message kept in the file's table of shared messages has its heap ID in that table's
        // heap, which the library opens only where the file shares such messages.
        if (index.flags_at >= 0 && (StoredFields(record(i), index.flags_at).take(1) & kSharedFlag)) {
            if (!headers.shares_attributes()) return std::unexpected(Hdf5InspectError{index.damaged});
            continue;
        }
        auto place = heap.place(record(i).substr(index.id_at, index.id_size), i);
        if (!place) return std::unexpected(std::move(place.error()));
        if (!*place) return false;
        places.push_back(**place);
    }
    std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
        return std::tie(a.kind, a.block, a.size) < std::tie(b.kind, b.block, b.size);
    });
    std::string image;
    std::string_view block;
    std::uint64_t block_offset = 0;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const Place& p = places[i];
        HeapObject object{{}, {}, record(p.record)};
        if (p.kind == Place::tiny) {
            object.to_end = object.record.substr(index.id_at, index.id_size).substr(p.offset);
            object.bytes = object.to_end.substr(0, p.length);
        } else if (p.kind == Place::huge) {
            auto stored = headers.at(p.block, p.size);
            if (!stored) return std::unexpected(Hdf5InspectError{index.outside});
            image.assign(*stored);
            object.bytes = object.to_end = image;
        } else {
            if (i == 0 || places[i - 1].block != p.block || places[i - 1].size != p.size) {
                auto read = heap.block(p, image, block_offset);
                if (!read) return std::unexpected(std::move(read.error()));
                block = *read;
            }
            // The library finds the object by the offset that the block states for itself.
            if (block_offset > p.offset || p.offset - block_offset < heap.block_prefix() ||
                p.offset - block_offset > block.size() || p.length > block.size() - (p.offset - block_offset))
                return std::unexpected(Hdf5InspectError{index.outside});
            object.to_end = block.substr(p.offset - block_offset);
            object.bytes = object.to_end.substr(0, p.length);
        }
        if (auto r = visit(object); !r) return std::unexpected(std::move(r.error()));
    }
    return true;
}

}  // namespace korvane::hdf5
