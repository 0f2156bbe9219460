#pragma once
// The model members of a COMSOL archive, interpreted once the archive reader holds their
// texts: "modelinfo.xml" (model information), "dmodel.xml" (parameters and tags) and
// "smodel.json" (tags).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/schema/common.hpp"

namespace simdjson::dom {
class element;
}

namespace korvane::parsers {

struct ModelInfo {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> comsol_version;
    std::optional<std::string> node_type;
    std::optional<bool> is_runnable;
};

struct TreeInfo {
    std::vector<NamedValue> parameters;
    std::vector<std::string> physics_tags;
    std::vector<std::string> study_tags;
    std::vector<std::string> material_tags;
};

// Sets the field that `key` names (ASCII case ignored) to `value`; other keys change nothing.
void assign_modelinfo(ModelInfo& info, std::string_view key, std::string_view value);

// Appends the tags of a parsed "smodel.json" node and of every node below it.
void collect_smodel_node(const simdjson::dom::element& node, TreeInfo& info);

// The sorted union of both lists, without repeats.
std::vector<std::string> merge_sorted(std::vector<std::string> first, std::vector<std::string> second);

Result<void> interpret_modelinfo(std::string_view text, ModelInfo& info);
Result<TreeInfo> interpret_dmodel(std::string_view text);
// `text` needs spare capacity for the JSON parser's padding, else it is copied once.
Result<TreeInfo> interpret_smodel(std::string& text);

}  // namespace korvane::parsers
