// The reader of "ansys-mechanical": the structure walk of a Mechanical database, its datasets
// with their used sizes, and three named streams decoded into version texts, an object
// inventory and the names of geometry files.

#include <algorithm>
#include <array>
#include <limits>

#include "hdf5/mechanical.hpp"

namespace korvane::hdf5 {

namespace {

// The paths of the three named streams as the structure walk records them, with a leading slash;
// read_named_bytes matches them against the dataset records and strips the slashes to open them.
constexpr std::string_view kVersionStream = "/Version Info Stream";
constexpr std::string_view kObjectInventory = "/DS Objects Information";
constexpr std::string_view kPartStream = "/Part Manager Stream";

// Selects the first k elements of `space` in row-major order: for the mixed-radix digits
// a_i of k, the blocks {a_0..a_{i-1}} x [0, a_i) x (whole trailing dimensions).
herr_t select_first_elements(hid_t space, int rank, const hsize_t* dims, std::uint64_t k) {
    // A scalar space has no dimensions and one element, so it is selected whole; the caller passes
    // k of at least 1.
    if (rank == 0) return H5Sselect_all(space);
    if (H5Sselect_none(space) < 0) return -1;
    hsize_t start[H5S_MAX_RANK] = {};
    hsize_t count[H5S_MAX_RANK];
    std::uint64_t rest = k;
    // For dims {3, 4} and k = 7: at i = 0 the stride is 4, so the digit is 1 and the rest is 3,
    // and row 0 is selected; at i = 1 the stride is 1 and the digit is 3, selecting columns 0 to 2
    // of row 1. That makes 4 + 3 = 7 elements.
    for (int i = 0; i < rank; ++i) {
        std::uint64_t stride = 1;  // elements per step of dimension i (saturated: larger than k)
        for (int j = i + 1; j < rank; ++j) stride = saturating_mul(stride, dims[j]);
        // A stride that saturated past k gives a digit of 0, so no block is added for this
        // dimension.
        std::uint64_t digit = rest / stride;
        rest %= stride;
        if (digit > 0) {
            for (int j = 0; j < rank; ++j) count[j] = j < i ? 1 : j == i ? digit : dims[j];
            // The leading starts keep the digits already taken, so each new block begins right
            // after the previous ones.
            for (int j = i; j < rank; ++j) start[j] = 0;
            if (H5Sselect_hyperslab(space, H5S_SELECT_OR, start, nullptr, count, nullptr) < 0) return -1;
        }
        start[i] = digit;
        // Once nothing is left, every later digit is 0 and would add no block.
        if (rest == 0) break;
    }
    return 0;
}

}  // namespace

H5Result<std::optional<NamedBytes>> read_named_bytes(hid_t file, const std::vector<Hdf5DatasetInfo>& datasets,
                                                     std::string_view name, std::uint64_t limit) {
    // A stream that the walk did not record is simply absent, not an error.
    auto record = std::find_if(datasets.begin(), datasets.end(), [&](const auto& d) { return d.path == name; });
    if (record == datasets.end()) return std::nullopt;
    // When the name is all slashes, find_first_not_of returns npos, which min clamps to the size,
    // leaving an empty path.
    std::string rel(name.substr(std::min(name.find_first_not_of('/'), name.size())));
    Hid dataset(H5Dopen2(file, rel.c_str(), H5P_DEFAULT));
    if (!dataset.valid()) return std::unexpected(to_err("unable to open a named stream"));
    Hid type(H5Dget_type(dataset.get()));
    Hid space(H5Dget_space(dataset.get()));
    if (!type.valid() || !space.valid()) return std::unexpected(to_err("unable to read a named stream"));
    // A failing chunk check ends the read before any data is read.
    if (auto r = check_chunk_shape(dataset.get(), space.get()); !r) return std::unexpected(std::move(r.error()));
    // The bytes are the elements as stored; a variable-length element stores no bytes of its own.
    if (H5Tdetect_class(type.get(), H5T_VLEN) > 0 || H5Tis_variable_str(type.get()) > 0)
        return std::unexpected(Hdf5InspectError{"unable to read a named stream: variable-length elements have no bytes"});
    const std::size_t element = H5Tget_size(type.get());
    const int rank = H5Sget_simple_extent_ndims(space.get());
    const H5S_class_t kind = H5Sget_simple_extent_type(space.get());
    hsize_t dims[H5S_MAX_RANK];
    // An element size of 0 is refused here because the element count below divides by it.
    if (element == 0 || rank < 0 || rank > H5S_MAX_RANK || kind == H5S_NO_CLASS ||
        (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0))
        return std::unexpected(to_err("unable to read a named stream"));

    // A null space holds no elements and a scalar holds one; the dimensions multiply in
    // saturating, so a huge extent cannot wrap.
    std::uint64_t elements = kind == H5S_NULL ? 0 : 1;
    for (int i = 0; i < rank; ++i) elements = saturating_mul(elements, dims[i]);
    const std::uint64_t stored = saturating_mul(elements, element);
    // The bytes counted are the lesser of the stored size and the used size from the walk's
    // record.
    const std::uint64_t n = std::min(stored, dataset_used_bytes(*record));
    const std::uint64_t kept = std::min(n, limit);
    NamedBytes out;
    // cut is set only when the cap drops bytes that exist.
    out.cut = limit < n;
    if (kept == 0) return out;

    // Only the elements that hold the kept bytes are read.
    const std::uint64_t k = kept / element + (kept % element != 0);
    // Guards k * element against overflowing size_t before the buffer is sized.
    if (k > std::numeric_limits<std::size_t>::max() / element)
        return std::unexpected(Hdf5InspectError{"unable to read a named stream: too large to hold"});
    // The memory space is flat, with the same k elements as the file selection, so H5Dread packs
    // them in row-major order.
    Hid memory(H5Screate_simple(1, std::array<hsize_t, 1>{k}.data(), nullptr));
    if (!memory.valid() || select_first_elements(space.get(), rank, dims, k) < 0)
        return std::unexpected(to_err("unable to select the bytes of a named stream"));
    out.bytes.resize(static_cast<std::size_t>(k * element));
    if (H5Dread(dataset.get(), type.get(), memory.get(), space.get(), H5P_DEFAULT, out.bytes.data()) < 0)
        return std::unexpected(to_err("unable to read a named stream"));
    // Whole elements are read, then trimmed: with 8-byte elements and kept = 20, k = 3, so 24
    // bytes are read and 20 are kept.
    out.bytes.resize(static_cast<std::size_t>(kept));
    return out;
}

H5Result<MechanicalMechdbSummary> inspect_mechanical_mechdb(const std::string& path, std::uint64_t max_bytes) {
    auto file = open_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    std::vector<Hdf5GroupInfo> groups;
    std::vector<Hdf5DatasetInfo> datasets;
    if (auto r = walk_group(file->get(), "", groups, datasets); !r) return std::unexpected(std::move(r.error()));
    // Only the dataset records are used from here on.
    groups.clear();

    MechanicalMechdbSummary summary;
    summary.streams.reserve(datasets.size());
    // Every dataset is listed with its used bytes, not just the three streams.
    for (const auto& d : datasets) summary.streams.push_back({d.path, dataset_used_bytes(d)});

    // Each stream gets the same cap. A missing stream yields an empty optional, while any read
    // failure ends the whole inspection.
    auto version = read_named_bytes(file->get(), datasets, kVersionStream, max_bytes);
    if (!version) return std::unexpected(std::move(version.error()));
    auto inventory = read_named_bytes(file->get(), datasets, kObjectInventory, max_bytes);
    if (!inventory) return std::unexpected(std::move(inventory.error()));
    auto part = read_named_bytes(file->get(), datasets, kPartStream, max_bytes);
    if (!part) return std::unexpected(std::move(part.error()));
    apply_named_streams(*version, *inventory, *part, max_bytes, summary);

    summary.sidecars = test_sidecars(path);
    return summary;
}

}  // namespace korvane::hdf5
