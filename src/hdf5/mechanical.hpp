#pragma once
// The parts of the Mechanical database reader: the named byte streams and their decoders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/hdf5_common.hpp"
#include "core/schema/mechanical.hpp"
#include "hdf5/h5.hpp"

namespace korvane::hdf5 {

// The kept bytes of one named stream (at most the budget) and whether the budget cut them.
struct NamedBytes {
    std::string bytes;
    bool cut = false;
};

// The dataset whose walk record has exactly the path `name`, read as bytes: the first
// min(stored bytes, used size, limit) of them. Absent when no record has that path.
H5Result<std::optional<NamedBytes>> read_named_bytes(hid_t file, const std::vector<Hdf5DatasetInfo>& datasets,
                                                     std::string_view name, std::uint64_t limit);

// The "UsedSize" attribute when it is one unsigned number, else the element count.
std::uint64_t dataset_used_bytes(const Hdf5DatasetInfo& dataset);

// UTF-16 little-endian to UTF-8; unpaired surrogates become U+FFFD, a final odd byte is ignored.
std::string decode_utf16le(std::string_view bytes);

struct VersionTexts {
    std::optional<std::string> database_format_version;
    std::optional<std::string> mechanical_version;
    std::optional<std::string> release_kind;
};

// The first, third and fifth "|"-separated pieces of the decoded version stream.
VersionTexts parse_version_texts(std::string_view text);

// One well-formed record of the object inventory.
struct MechanicalObject {
    std::string name;
    std::uint32_t type_id = 0;
};

// The records "|,<id>,<type id>,<name>" between the NUL characters of the decoded inventory.
std::vector<MechanicalObject> parse_object_inventory(std::string_view text);

// Fills object_count, object_type_counts and the six category lists.
void apply_object_inventory(const std::vector<MechanicalObject>& objects, MechanicalMechdbSummary& summary);

// The geometry file names in the inflated part stream; sets content_truncated when the
// stream or its inflated output was cut.
void apply_part_stream(const NamedBytes& part, std::uint64_t max_bytes, MechanicalMechdbSummary& summary);

// Decodes the kept bytes of the three named streams (each absent when the file has none) into
// the version texts, the object inventory and the geometry sources.
void apply_named_streams(const std::optional<NamedBytes>& version, const std::optional<NamedBytes>& inventory,
                         const std::optional<NamedBytes>& part, std::uint64_t max_bytes,
                         MechanicalMechdbSummary& summary);

MechanicalSidecars test_sidecars(const std::string& path);

}  // namespace korvane::hdf5
