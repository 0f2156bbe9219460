#pragma once
// Dense storage as stored: the fractal heap that holds the link or attribute messages of an
// object that has many of them, and the version 2 B-tree that indexes them by name. HDF5 1.10
// takes the heap IDs of the index and the messages in the heap as they are, and when one of them
// fails it frees entries of its link table that it never filled, so both are read here first.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "hdf5/damage.hpp"

namespace korvane::hdf5 {

// Little-endian fields of stored metadata read one after another; a field past the end reads as
// 0 and marks the bytes as too short.
class StoredFields {
public:
    explicit StoredFields(std::string_view bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {}

    std::uint64_t take(unsigned width) {
        if (at_ > bytes_.size() || width > bytes_.size() - at_) {
            short_ = true;
            at_ = bytes_.size();
            return 0;
        }
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width && i < 8; ++i)
            v |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
        at_ += width;
        return v;
    }
    // The next `n` bytes (fewer at the end).
    std::string_view bytes(std::uint64_t n) {
        const std::string_view b = bytes_.substr(std::min(at_, bytes_.size()), n);
        if (b.size() < n) short_ = true;
        at_ += b.size();
        return b;
    }
    // The signature and the version that begin a block of stored metadata.
    bool starts(std::string_view signature, unsigned version) {
        const std::string_view head = bytes(signature.size());
        return head == signature && take(1) == version;
    }
    std::size_t at() const { return at_; }
    std::uint64_t left() const { return at_ < bytes_.size() ? bytes_.size() - at_ : 0; }
    bool whole() const { return !short_; }

private:
    std::string_view bytes_;
    std::size_t at_;
    bool short_ = false;
};

// Whether `address`, stored in `size` bytes, is the undefined address (all bits set).
bool undefined_address(std::uint64_t address, unsigned size);

// A name index of dense storage: the type and size of its records, where the heap ID and the
// message flags lie in a record, whether it must hold as many records as its header declares,
// and the errors that its damage gives.
struct DenseIndex {
    unsigned record_type;
    unsigned record_size;
    unsigned id_at;
    unsigned id_size;
    int flags_at;  // where a record holds its message's flags; negative where it holds none
    bool exact_count;
    const char* outside;  // a record names no object of the heap
    const char* damaged;  // the index or the heap does not hold what it declares
};

extern const DenseIndex kLinkNameIndex;       // of a group's links
extern const DenseIndex kAttributeNameIndex;  // of an object's attributes

// The heap and the name index of dense storage, from a link info (`link_info`) or attribute info
// message; none when the object keeps its messages in its header, or the message cannot be read.
struct DenseStorage {
    std::uint64_t heap;
    std::uint64_t names;
};
std::optional<DenseStorage> dense_storage(std::string_view info, bool link_info, const StoredHeaders& headers);

// One object of the heap as the library hands it to its decoder: its bytes, the bytes from its
// start to the end of what holds it in the library's memory (the direct block; a huge object
// alone; a tiny object's heap ID), and the index record that names it.
struct HeapObject {
    std::string_view bytes;
    std::string_view to_end;
    std::string_view record;
};

using HeapObjectVisit = std::function<H5Result<void>(const HeapObject&)>;

// Calls `visit` with each object that the name index `storage.names` names in the heap
// `storage.heap`, but for messages held in the file's table of shared messages. Refuses storage whose index names no object of the heap, or whose index or
// heap blocks do not hold what they declare; answers false, having visited nothing, for storage
// that cannot be followed here (filtered heap blocks, sizes beyond the bounds of the reader),
// which is left to the library.
H5Result<bool> each_indexed_object(StoredHeaders& headers, const DenseStorage& storage, const DenseIndex& index,
                                   const HeapObjectVisit& visit);

}  // namespace korvane::hdf5
