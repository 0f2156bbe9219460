#pragma once
// The common ground of the two inspectors: opening a file, the structure walk, attribute
// values and element types, and the error texts built from HDF5's error stack.

#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/schema/hdf5_common.hpp"
#include "hdf5/damage.hpp"
#include "hdf5/inspect.hpp"
#include "hdf5/texts.hpp"

namespace korvane::hdf5 {

// An HDF5 identifier that is released when it goes out of scope.
class Hid {
public:
    Hid() = default;
    explicit Hid(hid_t id) : id_(id) {}
    ~Hid() { reset(); }
    Hid(Hid&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    Hid& operator=(Hid&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    Hid(const Hid&) = delete;
    Hid& operator=(const Hid&) = delete;

    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }
    void reset() {
        if (id_ >= 0) H5Idec_ref(id_);
        id_ = H5I_INVALID_HID;
    }

private:
    hid_t id_ = H5I_INVALID_HID;
};

// Element types nest (compound in array in compound ...); deeper ones are neither spelled out
// nor read.
inline constexpr int kMaxTypeDepth = 64;

// a * b, or the largest value when the product does not fit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// The error of a failed system call on the file: "I/O error: " and the system's text.
Hdf5InspectError io_error(int err);

// One-time settings of the process: no automatic error printing, no filter plugins. It also
// makes the memory types of variable-length strings, which the process keeps, so that the
// objects open after it are what every inspection leaves open when it is done.
void init_library();

// The error that HDF5's error stack describes (its outermost and innermost entries), or
// `what` when the stack is empty; the stack is cleared.
Hdf5InspectError to_err(const char* what);

// Opens the file read-only; the library reads what it needs on demand.
H5Result<Hid> open_file(const std::string& path);

// Attribute name (as text) to typed value, for the attributes whose values could be read.
using AttributeMap = std::vector<std::pair<std::string, AttributeValue>>;

// The attributes of `object`, whose header as stored is `stored` (none when it cannot be
// followed). A file whose attribute messages do not hold what the library reads from them is
// refused rather than read.
H5Result<AttributeMap> read_attributes(hid_t object, const std::optional<StoredObject>& stored, StoredHeaders& headers);

// The attributes as records, ascending by name.
std::vector<Hdf5AttributeInfo> attrs_to_vec(const AttributeMap& attributes);

// The type text of an element type ("F64", "Compound([(\"x\", F64)])").
H5Result<std::string> type_text(hid_t type);

// Appends the groups and datasets below the group at `rel_path` ("" for the root).
H5Result<void> walk_group(hid_t file, const std::string& rel_path, std::vector<Hdf5GroupInfo>& groups,
                          std::vector<Hdf5DatasetInfo>& datasets);

}  // namespace korvane::hdf5
