// The AEDT block parser: one pass over the retained lines with a stack of open block names.
// Designs, boundaries and thermal settings are collected in open records that live from their
// "$begin" line to the "$end" line that closes them; the named blocks under a few known parents
// are listed by name. Nothing here can fail: odd nesting and missing values are absorbed.

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/parsers/hfss.hpp"
#include "core/support/text.hpp"

namespace korvane::parsers {

namespace {

using std::string_view;

// Strips every leading and every trailing single quote, not just one pair, so "'Total Power'" and
// "''Name'" both lose all their quotes; extract_assignment relies on this to match a quoted key
// against its bare text.
string_view trim_quotes(string_view s) noexcept {
    while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
    return s;
}

// An open record for a "...Model" block whose parent is AnsoftProject; `depth` is the stack depth
// after its "$begin", which is the depth its own value lines are seen at.
struct PendingModel {
    std::string name;
    std::size_t depth = 0;
    std::optional<std::string> design_name, solution_type, problem_option, ambient_temperature, ambient_pressure,
        ambient_radiation_temperature, default_fluid_material, default_solid_material, default_surface_material;
};

// A DesignInfo block, opened at any depth; its key has an empty name because the block name never
// varies.
struct PendingDesignInfo {
    std::size_t depth = 0;
    std::optional<std::string> design_name, factory;
    std::optional<bool> is_solved;
};

// A child block of a boundary table; it is listed only if a BoundType line was seen directly
// inside it.
struct PendingBoundary {
    std::string name;
    std::size_t depth = 0;
    std::optional<std::string> boundary_type, thermal_condition, total_power, temperature;
};

// The open records of one kind, in the order they were opened. A record is closed by a key
// (its depth and, for models and boundaries, its block name), and the one closed is always the
// most recently opened open record of that key: an index from each key to its open records
// finds it directly, and a closed record leaves a hole that is dropped once it reaches the
// back. A walk over the list for every end line took quadratic time in a project that leaves
// many records open (an end line of another name closes none of them).
template <class T>
class OpenRecords {
public:
    using Key = std::pair<std::size_t, std::string>;

    // A new open record, empty.
    T& open(Key key) {
        // items_.size() is the slot the new record is about to take, so the index stores it before
        // the emplace.
        index_[std::move(key)].push_back(items_.size());
        // The reference is used only to fill the record right away; a later open on the same list
        // may reallocate items_.
        return items_.emplace_back().emplace();
    }

    // Removes and returns the most recently opened open record of this key, if any.
    std::optional<T> close(const Key& key) {
        // Example: open (2,"X") in slot 0, then (3,"Y") in slot 1; closing (2,"X") leaves a hole
        // in slot 0 behind the open slot 1, and closing (3,"Y") then pops both slots.
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        std::size_t at = it->second.back();
        it->second.pop_back();
        if (it->second.empty()) index_.erase(it);
        // The record is moved out before its slot is emptied, so the caller owns it after the
        // close.
        std::optional<T> rec = std::move(items_[at]);
        items_[at].reset();
        while (!items_.empty() && !items_.back()) items_.pop_back();
        return rec;
    }

    // The most recently opened record still open.
    T* last() { return items_.empty() ? nullptr : &*items_.back(); }

private:
    // The back of items_ is always an engaged record, or items_ is empty, because close pops
    // trailing holes; this is what lets last() dereference it.
    std::vector<std::optional<T>> items_;
    // Each key maps to the slots of its open records in opening order, so back() is the most
    // recent one; a key with none left is erased.
    std::map<Key, std::vector<std::size_t>> index_;
};

// Fills the present values of `design` into `into`, a stored design of the same name.
void fill_design(HfssDesign& into, HfssDesign design) {
    // Only present values overwrite; an absent field keeps what the stored design already has, so
    // the order of merges decides only fields that both sides carry.
    if (design.design_type) into.design_type = std::move(design.design_type);
    if (design.solution_type) into.solution_type = std::move(design.solution_type);
    if (design.is_solved) into.is_solved = design.is_solved;
}

// Fills an empty slot with the value the line assigns to `key`; the first value wins.
void take(std::optional<std::string>& slot, string_view line, string_view key) {
    // Once a slot holds a value, later lines with the same key are ignored, even if the first
    // value could not be parsed into anything useful.
    if (!slot) slot = extract_assignment(line, key);
}

// An unsigned 32-bit decimal number: optional "+", ASCII digits only.
std::optional<std::uint32_t> parse_u32(string_view s) {
    // A single "+" is allowed; "+" alone, the empty text and any sign or other non-digit byte give
    // nothing.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t v = 0;
    // from_chars reports out of range above 4294967295, so "4294967296" gives nothing instead of
    // wrapping.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// "Version(major, minor, ...)" gives "major.minor".
std::optional<std::string> parse_version(string_view line) {
    // Example: "Version(12, 3, 0)" gives inner "12, 3, 0", major "12", second " 3" cut at its
    // comma, and the result "12.3"; "Version(12)" has no comma and gives nothing.
    constexpr string_view kOpen = "Version(";
    if (!line.starts_with(kOpen) || line.size() <= kOpen.size() || !line.ends_with(')')) return std::nullopt;
    string_view inner = line.substr(kOpen.size(), line.size() - kOpen.size() - 1);
    std::size_t comma = inner.find(',');
    if (comma == string_view::npos) return std::nullopt;
    string_view second = inner.substr(comma + 1);
    // With no further comma, find returns npos and substr keeps the whole rest, so two-part
    // versions work too.
    second = second.substr(0, second.find(','));
    auto major = parse_u32(text::trim_unicode(inner.substr(0, comma)));
    auto minor = parse_u32(text::trim_unicode(second));
    if (!major || !minor) return std::nullopt;
    // The numbers are printed back from their values, so leading zeros are dropped: "07" becomes
    // "7".
    return std::to_string(*major) + "." + std::to_string(*minor);
}

// These block names are never listed as setups, sweeps, materials or any other named item.
bool is_bookkeeping(string_view name) {
    return name == "Data" || name == "Properties" || name == "NextUniqueID" || name == "MoveBackwards";
}

// Example: "BoundariesDesc" and "ExcitationsIDMap" are tables, while "BoundariesX" and
// "Boundaries" are not.
bool is_boundary_table_name(string_view name) {
    for (string_view group : {"Boundaries", "Excitations"})
        if (name.starts_with(group)) {
            string_view rest = name.substr(group.size());
            if (rest == "Desc" || rest == "Data" || rest == "IDMap" || rest == "InstData") return true;
        }
    return false;
}

// Only the haystack is lowered, so every needle passed here must already be lower-case.
bool contains_ascii_ci(string_view hay, string_view needle) {
    return text::to_ascii_lower(hay).find(needle) != std::string::npos;
}

// The block name of a "$begin" or "$end" line, when the rest of it starts with a single quote.
std::optional<std::string> block_name(string_view line, string_view keyword) {
    // The keyword carries no trailing space, so "$begin'X'" is also accepted; a rest that does not
    // open with a quote gives nothing.
    if (!line.starts_with(keyword)) return std::nullopt;
    string_view rest = text::trim_unicode_start(line.substr(keyword.size()));
    if (rest.empty() || rest.front() != '\'') return std::nullopt;
    // An unclosed quote falls through to the word rule: "$begin 'Foo" gives "'Foo" with its quote.
    return extract_quoted_or_word(rest).value_or(std::string());
}

void sort_dedup(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The sort is stable and unique keeps the first of each run, so among equal names the element that
// came first in the input survives.
template <class T>
void sort_dedup_by_name(std::vector<T>& v) {
    std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.name < b.name; });
    v.erase(std::unique(v.begin(), v.end(), [](const T& a, const T& b) { return a.name == b.name; }), v.end());
}

// Each trimmed line goes to line() in text order, then finish() is called once; finish moves the
// summary out of the parser.
class BlockParser {
public:
    void line(string_view line);
    HfssAedtSummary finish();

private:
    void begin_block(std::string name);
    void end_block(const std::string& name);
    void value(string_view line);
    std::size_t depth() const { return stack_.size(); }
    void push(std::string name);
    void pop();
    void merge(HfssDesign design);

    // The summary being built; the designs, lists and variables collected here are sorted and
    // deduplicated only in finish().
    HfssAedtSummary rec_;
    // The thermal lists become part of the summary only when finish() finds a thermal design,
    // otherwise they are discarded.
    std::vector<IcepakDesign> thermal_designs_;
    std::vector<IcepakBoundary> thermal_boundaries_;
    std::vector<std::string> monitors_, mesh_regions_;
    // Names of the open blocks from the root block down, so the root block is at depth 1 and
    // depth() is the depth of the innermost open block.
    std::vector<std::string> stack_;
    // How many "SolveSetups" and "Definitions" blocks the stack holds, so that asking whether
    // one is open costs no walk over a deep stack.
    std::size_t solve_setups_open_ = 0, definitions_open_ = 0;
    // True between the "$begin" of an AnsoftProject or ProjectPreview block and its "$end"; lines
    // outside are ignored.
    bool in_root_ = false;
    OpenRecords<PendingModel> models_;
    // Counts open IcepakModel records, so a boundary that closes inside any of them is also kept
    // as a thermal boundary.
    std::size_t icepak_models_open_ = 0;
    OpenRecords<PendingDesignInfo> infos_;
    OpenRecords<PendingBoundary> bounds_;
    std::unordered_map<std::string, std::size_t> design_at_;  // name -> index in rec_.designs
};

// push and pop keep both counters equal to how many blocks of those names the stack holds.
void BlockParser::push(std::string name) {
    if (name == "SolveSetups") ++solve_setups_open_;
    else if (name == "Definitions") ++definitions_open_;
    stack_.push_back(std::move(name));
}

void BlockParser::pop() {
    // An "$end" with nothing open is absorbed instead of underflowing the stack.
    if (stack_.empty()) return;
    if (stack_.back() == "SolveSetups") --solve_setups_open_;
    else if (stack_.back() == "Definitions") --definitions_open_;
    stack_.pop_back();
}

// merge_design with an index by name, so that many designs do not cost a walk each.
void BlockParser::merge(HfssDesign design) {
    // Example: a closing HFSSModel gives {A, "HFSS", "Modal"}; a later DesignInfo for A brings a
    // Factory that overwrites the type, while the solution type stays.
    auto [it, added] = design_at_.try_emplace(design.name, rec_.designs.size());
    if (added) rec_.designs.push_back(std::move(design));
    else fill_design(rec_.designs[it->second], std::move(design));
}

void BlockParser::line(string_view line) {
    // Before the root block opens, "$begin" lines of other names are dropped without being pushed,
    // so they add no depth.
    if (auto name = block_name(line, "$begin")) {
        if (in_root_) {
            begin_block(std::move(*name));
        } else if (*name == "AnsoftProject" || *name == "ProjectPreview") {
            push(std::move(*name));
            in_root_ = true;
        }
        return;
    }
    if (!in_root_) return;
    // An "$end" line without a quoted name falls through to value() like any other line.
    if (auto name = block_name(line, "$end")) {
        end_block(*name);
        return;
    }
    value(line);
}

void BlockParser::begin_block(std::string name) {
    // The parent is the innermost open block before this one is pushed; new_depth is the depth
    // this block's own value lines will see.
    const std::string* parent = stack_.empty() ? nullptr : &stack_.back();
    std::size_t new_depth = depth() + 1;
    // Only children of a block named AnsoftProject ending in "Model" open a model record, for
    // example "HFSSModel" or "IcepakModel"; the three listed helper models are left out.
    if (parent && *parent == "AnsoftProject" && name.ends_with("Model") && name != "SubModel" &&
        name != "UserDefinedModel" && name != "OperandUserDefinedModel") {
        PendingModel& m = models_.open({new_depth, name});
        m.name = name;
        m.depth = new_depth;
        if (name == "IcepakModel") ++icepak_models_open_;
    }
    if (name == "DesignInfo") infos_.open({new_depth, std::string()}).depth = new_depth;
    // Named children of a few parents are listed; sweeps count only while some SolveSetups block
    // is open above, and materials only while a Definitions block is open.
    if (parent && !is_bookkeeping(name)) {
        const std::string& p = *parent;
        if (p == "SolveSetups") {
            rec_.setups.push_back(name);
        } else if (p == "Sweeps") {
            if (solve_setups_open_ > 0) rec_.sweeps.push_back(name);
        } else if (p == "Materials") {
            if (definitions_open_ > 0) rec_.materials.push_back(name);
        } else if (p == "MeshOperations") {
            rec_.mesh_operations.push_back(name);
        } else if (p == "IcepakMonitors") {
            monitors_.push_back(name);
        } else if (p == "MeshRegions") {
            if (name != "MeshRegionsDesc" && name != "MeshRegionsData" && name != "MeshRegionsIDMap" &&
                name != "MeshRegionsInstData")
                mesh_regions_.push_back(name);
        } else if (p == "Boundaries" || p == "BoundariesData" || p == "ExcitationsData") {
            // Any child of a boundary table that is not itself one of the table blocks opens a
            // boundary record.
            if (!is_boundary_table_name(name)) {
                PendingBoundary& b = bounds_.open({new_depth, name});
                b.name = name;
                b.depth = new_depth;
            }
        }
    }
    // Every block is pushed, bookkeeping ones included, so depth follows the real nesting.
    push(std::move(name));
}

void BlockParser::end_block(const std::string& name) {
    // Before the pop, the depth equals the depth the matching "$begin" recorded, so (depth, name)
    // finds the record it opened; an "$end" with another name closes no record but still pops one
    // block.
    const std::size_t d = depth();
    if (auto closed = models_.close({d, name})) {
        PendingModel& m = *closed;
        if (m.name == "IcepakModel") --icepak_models_open_;
        // A model without a Name line directly inside it adds no design and no thermal design.
        if (m.design_name) {
            if (m.name == "IcepakModel")
                thermal_designs_.push_back(IcepakDesign{
                    .name = *m.design_name,
                    .solution_type = m.solution_type,
                    .problem_option = m.problem_option,
                    .ambient_temperature = m.ambient_temperature,
                    .ambient_pressure = m.ambient_pressure,
                    .ambient_radiation_temperature = m.ambient_radiation_temperature,
                    .default_fluid_material = m.default_fluid_material,
                    .default_solid_material = m.default_solid_material,
                    .default_surface_material = m.default_surface_material,
                });
            // Drops the five-byte "Model" suffix: "IcepakModel" gives "Icepak"; a name of five
            // bytes or less is kept whole.
            std::string type = m.name.size() > 5 ? m.name.substr(0, m.name.size() - 5) : m.name;
            merge(HfssDesign{.name = std::move(*m.design_name),
                             .design_type = std::move(type),
                             .solution_type = std::move(m.solution_type),
                             .is_solved = std::nullopt});
        }
    }
    if (name == "DesignInfo") {
        if (auto closed = infos_.close({d, std::string()})) {
            PendingDesignInfo& info = *closed;
            if (info.design_name)
                merge(HfssDesign{.name = std::move(*info.design_name),
                                 .design_type = std::move(info.factory),
                                 .solution_type = std::nullopt,
                                 .is_solved = info.is_solved});
        }
    }
    // Example: a BoundType of "Wave Port" goes to ports, "Terminal" too, while "Radiation" goes to
    // boundaries; a record with no BoundType is dropped.
    if (auto closed = bounds_.close({d, name})) {
        PendingBoundary& b = *closed;
        if (b.boundary_type) {
            bool thermal = icepak_models_open_ > 0;
            bool port = contains_ascii_ci(*b.boundary_type, "port") || contains_ascii_ci(*b.boundary_type, "terminal");
            (port ? rec_.ports : rec_.boundaries).push_back(b.name);
            if (thermal)
                thermal_boundaries_.push_back(IcepakBoundary{.name = std::move(b.name),
                                                             .boundary_type = std::move(*b.boundary_type),
                                                             .thermal_condition = std::move(b.thermal_condition),
                                                             .total_power = std::move(b.total_power),
                                                             .temperature = std::move(b.temperature)});
        }
    }
    pop();
    // Leaving the root block stops all further parsing until a root "$begin" is seen again.
    if (name == "AnsoftProject" || name == "ProjectPreview") in_root_ = false;
}

void BlockParser::value(string_view line) {
    const std::size_t d = depth();
    // Lines directly inside the root block carry the project name and product.
    if (d == 1) {
        take(rec_.project_name, line, "ProjectName");
        take(rec_.product, line, "Product");
    }
    // The first Version(...) line directly inside a Desktop block that parses sets the hint; later
    // ones are ignored.
    if (!stack_.empty() && stack_.back() == "Desktop" && !rec_.version_hint) rec_.version_hint = parse_version(line);
    // Only the most recently opened open model receives values: its Name and SolutionType only
    // from lines directly inside it, the thermal settings of an IcepakModel from any depth below
    // it.
    if (PendingModel* last = models_.last()) {
        PendingModel& m = *last;
        if (m.depth == d) {
            take(m.design_name, line, "Name");
            take(m.solution_type, line, "SolutionType");
        }
        if (m.name == "IcepakModel" && m.depth <= d) {
            take(m.solution_type, line, "SolutionTypeOption");
            take(m.problem_option, line, "ProblemOption");
            take(m.ambient_temperature, line, "AmbientTemperature");
            take(m.ambient_pressure, line, "AmbientPressure");
            take(m.ambient_radiation_temperature, line, "AmbientRadiationTemperature");
            take(m.default_fluid_material, line, "Default Fluid Material");
            take(m.default_solid_material, line, "Default Solid Material");
            take(m.default_surface_material, line, "Default Surface Material");
        }
    }
    // DesignInfo and boundary values are taken only from lines directly inside the innermost open
    // record of that kind.
    if (PendingDesignInfo* info_at = infos_.last(); info_at && info_at->depth == d) {
        PendingDesignInfo& info = *info_at;
        take(info.design_name, line, "DesignName");
        take(info.factory, line, "Factory");
        // Only 1, 0, true or false in any ASCII case set the flag; any other value leaves it unset
        // for a later line.
        if (!info.is_solved) {
            if (auto v = extract_assignment(line, "IsSolved")) {
                std::string lower = text::to_ascii_lower(*v);
                if (lower == "1" || lower == "true") info.is_solved = true;
                else if (lower == "0" || lower == "false") info.is_solved = false;
            }
        }
    }
    if (PendingBoundary* bound_at = bounds_.last(); bound_at && bound_at->depth == d) {
        PendingBoundary& b = *bound_at;
        take(b.boundary_type, line, "BoundType");
        take(b.thermal_condition, line, "Thermal Condition");
        take(b.total_power, line, "Total Power");
        take(b.temperature, line, "Temperature");
    }
    constexpr string_view kVar = "VariableProp(", kPostVar = "PostProcessingVariableProp(";
    std::optional<std::string> var;
    // Example: "VariableProp('width', 'UD', '', '3mm')" adds "width".
    if (line.starts_with(kVar)) var = extract_quoted_or_word(line.substr(kVar.size()));
    if (!var && line.starts_with(kPostVar)) var = extract_quoted_or_word(line.substr(kPostVar.size()));
    if (var) rec_.variables.push_back(std::move(*var));
}

HfssAedtSummary BlockParser::finish() {
    sort_dedup_designs(rec_.designs);
    sort_dedup(rec_.variables);
    sort_dedup(rec_.setups);
    sort_dedup(rec_.sweeps);
    sort_dedup(rec_.ports);
    sort_dedup(rec_.boundaries);
    sort_dedup(rec_.materials);
    sort_dedup(rec_.mesh_operations);
    sort_dedup(monitors_);
    sort_dedup(mesh_regions_);
    sort_dedup_by_name(thermal_designs_);
    sort_dedup_by_name(thermal_boundaries_);
    // A design counts as thermal when an IcepakModel with a name closed, or when a design type
    // equals "icepak" in any ASCII case, for example from a DesignInfo Factory.
    bool thermal = !thermal_designs_.empty() ||
                   std::any_of(rec_.designs.begin(), rec_.designs.end(), [](const HfssDesign& d) {
                       return d.design_type && text::iequals_ascii(*d.design_type, "icepak");
                   });
    if (thermal)
        rec_.icepak = IcepakAedtSummary{.designs = std::move(thermal_designs_),
                                        .thermal_boundaries = std::move(thermal_boundaries_),
                                        .monitors = std::move(monitors_),
                                        .mesh_regions = std::move(mesh_regions_)};
    // The summary is moved out, so the parser holds empty state afterwards and finish() is meant
    // to be called once.
    return std::move(rec_);
}

}  // namespace

std::optional<std::string> extract_quoted_or_word(std::string_view input) {
    string_view t = text::trim_unicode(input);
    while (t.starts_with('(')) t.remove_prefix(1);
    while (t.starts_with(',')) t.remove_prefix(1);
    // A quote is searched anywhere in the text, not just at its start: "abc 'd'" gives "d", and
    // "('Wave Port', 1)" gives "Wave Port".
    for (char q : {'\'', '"'}) {
        std::size_t open = t.find(q);
        if (open == string_view::npos) continue;
        std::size_t close = t.find(q, open + 1);
        if (close == string_view::npos) continue;
        return std::string(t.substr(open + 1, close - open - 1));
    }
    // Words end at a space, ")" or ","; empty pieces are skipped, so "  , 12 mm" gives "12"; a
    // text with no word at all gives nothing.
    std::size_t start = 0;
    while (start <= t.size()) {
        std::size_t stop = t.find_first_of(" ),", start);
        if (stop == string_view::npos) stop = t.size();
        string_view piece = text::trim_unicode(t.substr(start, stop - start));
        if (!piece.empty()) return std::string(piece);
        start = stop + 1;
    }
    return std::nullopt;
}

std::optional<std::string> extract_assignment(std::string_view line, std::string_view key) {
    // Only the first "=" splits the line, so "Name='a=b'" reads key "Name" and the value "a=b".
    std::size_t eq = line.find('=');
    if (eq == string_view::npos) return std::nullopt;
    string_view left = text::trim_unicode(line.substr(0, eq));
    string_view bare = trim_quotes(left);
    // The three accepted left sides: the key bare or quoted ("Name", "'Name'"), the key with a
    // colon ("Name:"), or a quoted key before the colon ("'Total Power':").
    bool assigns = bare == key || (bare.size() == key.size() + 1 && bare.starts_with(key) && bare.back() == ':') ||
                   (left.ends_with(':') && trim_quotes(left.substr(0, left.size() - 1)) == key);
    if (!assigns) return std::nullopt;
    return extract_quoted_or_word(line.substr(eq + 1));
}

// The same fill-or-add rule as BlockParser::merge, found by a walk over the designs.
void merge_design(std::vector<HfssDesign>& designs, HfssDesign design) {
    for (HfssDesign& d : designs) {
        if (d.name != design.name) continue;
        fill_design(d, std::move(design));
        return;
    }
    designs.push_back(std::move(design));
}

void sort_dedup_designs(std::vector<HfssDesign>& designs) { sort_dedup_by_name(designs); }

HfssAedtSummary parse_aedt_text(std::string_view text, std::optional<std::string> source_member, bool truncated,
                                bool lock_file_present, bool results_dir_present) {
    BlockParser parser;
    std::size_t pos = 0;
    // Lines are split on "\n" with one trailing "\r" removed; a final newline adds no empty line,
    // since the loop stops at the end of the text.
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == string_view::npos ? text.size() : nl;
        string_view line = text.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        parser.line(text::trim_unicode(line));
        pos = end + 1;
    }
    HfssAedtSummary rec = parser.finish();
    // The source member, the two sidecar flags and the truncation flag come from the caller;
    // nothing in the text can set them.
    rec.source_member = std::move(source_member);
    rec.sidecars = HfssSidecars{.lock_file_present = lock_file_present, .results_dir_present = results_dir_present};
    rec.truncated = truncated;
    return rec;
}

}  // namespace korvane::parsers
