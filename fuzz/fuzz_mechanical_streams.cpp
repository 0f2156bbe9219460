// The decoders of a Mechanical database's three named streams, without an HDF5 file: the input
// is the bytes of the version stream, the object inventory and the part stream, in this order,
// separated by the line "@@" (a line feed, "@@", a line feed):
//
//   PPPP2\0|\0R\0...\n@@\nPPPP|\0,\01\0...\n@@\nPPPPx\x9c...
//
// With fewer than two separators, the streams left over are absent. Each stream is cut to the
// byte budget as the worker's read cuts it; a small budget lets short inputs reach the cuts.
// The record then takes the way it takes in the module: the worker's JSON, decoded by the
// core, the result and its summary view.

#include <string_view>

#include "core/parsers/hdf5_worker.hpp"
#include "fuzz_target.hpp"
#include "hdf5/mechanical.hpp"

namespace {

constexpr std::string_view kSeparator = "\n@@\n";
constexpr std::uint64_t kBudget = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<hdf5::NamedBytes> streams[3];
    for (auto& stream : streams) {
        std::size_t cut = input.find(kSeparator);
        std::string_view bytes = input.substr(0, cut);
        stream = hdf5::NamedBytes{std::string(bytes.substr(0, kBudget)), bytes.size() > kBudget};
        if (cut == std::string_view::npos) break;
        input.remove_prefix(cut + kSeparator.size());
    }
    MechanicalMechdbSummary summary;
    hdf5::apply_named_streams(streams[0], streams[1], streams[2], kBudget, summary);

    const std::string json = to_json(summary);
    fuzz::check_json(json);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    MechanicalMechdbSummary decoded;
    if (parser.parse(json).get(root) || !parsers::worker_json::decode(root, decoded))
        fuzz::fail("the core cannot decode the worker's record", json);
    if (to_json(decoded) != json) fuzz::fail("the record changes on its way from the worker", json);

    KorvaneResult result{.path = {}, .file_name = "model.mechdb", .format = SimFormat::AnsysMechanical, .ok = true,
                         .warnings = {}, .summary = std::move(decoded)};
    fuzz::check_result(result);
    return 0;
}
