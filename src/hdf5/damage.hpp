#pragma once
// Damage that HDF5 1.10 reads without noticing, answering with bytes the file does not hold. Each
// check runs before the library reads what it would make up.

#include <hdf5.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hdf5/inspect.hpp"

namespace korvane::hdf5 {

// The object headers of an open file as stored, read to see damage that HDF5 1.10 misses in
// them and that its interface does not show. Reads go through a few windows that are kept from
// one object to the next, since the headers of neighbouring objects often lie side by side, and
// so do the heaps and trees that hold their names, attributes and strings, elsewhere.
class StoredHeaders {
public:
    static H5Result<StoredHeaders> of(hid_t file);

    // The `size` bytes at file address `address`, valid until the next call; none when they
    // are not all in the file.
    std::optional<std::string_view> at(std::uint64_t address, std::uint64_t size);

    // Whether the `size` bytes at file address `address` are all in the file.
    bool holds(std::uint64_t address, std::uint64_t size) const {
        return fd_ >= 0 && base_ <= end_ && address <= end_ - base_ && size <= end_ - base_ - address;
    }

    // The bytes of the file from its first address on.
    std::uint64_t file_size() const { return fd_ >= 0 && base_ <= end_ ? end_ - base_ : 0; }

    unsigned address_size() const { return address_size_; }
    unsigned length_size() const { return length_size_; }
    // Half the entries that a symbol table node of an older group has room for.
    unsigned symbol_leaf_k() const { return symbol_leaf_k_; }
    // Whether the file keeps attribute messages in a table of shared messages.
    bool shares_attributes() const { return shares_attributes_; }

    // The bytes of the object of index `index` in the global heap collection at `address`, when
    // the collection holds one of `size` bytes, all of them within it; valid until the next read.
    std::optional<std::string_view> heap_object(std::uint64_t address, std::uint32_t index, std::uint64_t size);

private:
    struct Window {
        std::string bytes;
        std::uint64_t at = 0;
        std::uint64_t used = 0;  // when it last served a read
    };
    // The objects of one global heap collection as the library finds them when it loads it:
    // where the bytes of each index's object start in the collection, and their size (none for
    // an object whose bytes run past the collection). A collection that cannot be read holds none.
    struct HeapObject {
        std::uint64_t at, size;
    };
    struct Collection {
        std::unordered_map<std::uint32_t, std::optional<HeapObject>> objects;
    };

    Collection& collection(std::uint64_t address);

    int fd_ = -1;              // the library's own descriptor of the file
    std::uint64_t base_ = 0;   // the file offset that addresses count from
    std::uint64_t end_ = 0;    // the file's size
    unsigned address_size_ = 8;
    unsigned length_size_ = 8;
    unsigned symbol_leaf_k_ = 4;
    bool shares_attributes_ = false;
    // A read that none holds replaces the one least recently used.
    std::array<Window, 4> windows_;
    std::uint64_t reads_ = 0;
    std::unordered_map<std::uint64_t, Collection> collections_;
};

// The object header at one address as stored: the bytes of its chunks and where each message
// lies in them. Read once, before the library opens the object, so that every check of what the
// library will decode from the header sees the same bytes.
class StoredObject {
public:
    struct Message {
        std::uint16_t type;
        unsigned flags;
        std::uint32_t chunk;  // the chunk that holds it
        std::uint32_t at;     // where its body starts in the chunk
        std::uint32_t size;   // the size of its body
    };

    // None when the header cannot be followed here (it is not where it should be, or its
    // messages do not fill their chunks): such a header is left to the library.
    static std::optional<StoredObject> read(StoredHeaders& headers, haddr_t address);

    const std::vector<Message>& messages() const { return messages_; }
    std::string_view body(const Message& m) const { return std::string_view(chunks_[m.chunk]).substr(m.at, m.size); }
    // From the start of the body to the end of its chunk: as far as the library may read when a
    // field of the message claims more than the message holds, since it decodes from its copy
    // of the chunk.
    std::string_view to_chunk_end(const Message& m) const { return std::string_view(chunks_[m.chunk]).substr(m.at); }

private:
    std::vector<std::string> chunks_;  // as the library holds them: a version 2 chunk with its checksum
    std::vector<Message> messages_;    // in the order stored
};

// One attribute message as stored: its name; the room its message leaves for the value after
// the name, the element type and the dataspace (none when they alone overrun it); and the size
// of the value as the library takes it, when the message shows it.
struct StoredAttribute {
    std::string name;
    std::optional<std::uint64_t> room;
    std::optional<std::uint64_t> value;
    // Whether the library, decoding the name and the element type, reads only bytes of what
    // holds the message.
    bool in_buffer = true;
    // Whether the element type lies within its field of the message; one that does not cannot be
    // read. A type stored elsewhere (shared) is left to the library.
    bool type_fits = true;
    // Why the library refuses to decode the message (its version or flags, a name of another
    // length than declared, an element type or dataspace it cannot read, a type of no size):
    // then it fails the listing of all the object's attributes, releasing entries of its table
    // of them that it never filled.
    const char* refused = nullptr;
    // For a variable-length string whose references lie in the message, of the size the library
    // takes them at: the references, one per element (a length, a global heap collection's
    // address and an object's index).
    std::optional<std::string> references;
};

// The attribute messages of one object as stored, held against what the library reads from
// them. An object whose header cannot be followed holds none and refuses nothing.
class AttributeMessages {
public:
    AttributeMessages(StoredHeaders& headers, const std::optional<StoredObject>& object);

    // Refuses the header when one of its messages is too small for the name, type, dataspace and
    // value it declares; to be checked before the library decodes the messages.
    H5Result<void> check() const;

    // Refuses the header when the value of the attribute `name`, opened as `attr`, whose size
    // its message does not show, is larger than the room its message leaves.
    H5Result<void> check(std::string_view name, hid_t attr) const;

    // The message of the attribute `name`; none when the header could not be followed or holds
    // no such message.
    const StoredAttribute* find(std::string_view name) const;

private:
    // One message: its body, and the bytes from the body's start to the end of what holds it.
    void add(std::string_view body, std::string_view to_end, const StoredHeaders& headers);

    std::optional<std::vector<StoredAttribute>> messages_;  // in the order stored
    std::optional<Hdf5InspectError> damage_;  // of dense storage, whose messages cannot all be read
};

// The `count` elements of a variable-length string attribute whose message is `stored`, each
// the bytes of an empty or null string or of the global heap object of exactly its length that
// it refers to; none when one refers to no such object. HDF5 1.10 copies the whole object into a
// buffer sized by the stored length without comparing the two. Without the message (none, or
// its type stored elsewhere) nothing can be told: none.
std::optional<std::vector<std::string>> strings_in_heap(const StoredAttribute* stored, StoredHeaders& headers,
                                                        std::uint64_t count);

// Refuses an object whose datatype message (a dataset's element type, or a named datatype) does
// not hold the type it declares; to be checked before the library opens the object, which
// decodes the type from the bytes of the header that follow.
H5Result<void> check_datatype_message(const std::optional<StoredObject>& object);

// Whether every bit field of an element type lies within the bytes that hold it: the bit offset
// and precision of a number, the sign, exponent and mantissa of a floating-point number, through
// the members of compound types and the bases of array, enumeration and variable-length types.
// HDF5 1.10 takes these fields from the file as they are and converts a value through them, so
// that the bits past its bytes come from the next element or from whatever lies in memory after
// the value: a value of a type that does not fit is one that cannot be read.
bool fits_its_bytes(hid_t type);

// Refuses a dataset whose chunks are larger than a fixed maximum extent: the library cannot make
// one, and reading it hands back bytes that no chunk holds.
H5Result<void> check_chunk_shape(hid_t dataset, hid_t space);

}  // namespace korvane::hdf5
