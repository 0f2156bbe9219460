// FloXML documents: one streaming pass over the XML events. The reader keeps the stack of open
// element names and a few counters ("attributes" open, solution domains open, grid axes open,
// sources open), so that deciding whether a text matters costs a handful of comparisons with the
// innermost names, never a walk of the whole stack. Texts that do not matter are neither decoded
// nor copied; what is recorded is charged to the byte budget.

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/parsers/readers.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "core/support/xml_pull.hpp"

namespace korvane::parsers {

namespace {

using std::string_view;

using CountMap = std::map<std::string, std::uint64_t, std::less<>>;

// The words of a FloXML flag, in any ASCII case; anything else is no flag at all.
std::optional<bool> parse_bool(string_view t) {
    if (t.empty()) return std::nullopt;
    for (string_view w : {"1", "on", "yes", "true"})
        if (text::iequals_ascii(t, w)) return true;
    for (string_view w : {"0", "no", "off", "false"})
        if (text::iequals_ascii(t, w)) return false;
    return std::nullopt;
}

std::vector<NamedCount> counts(const CountMap& map) {
    std::vector<NamedCount> out;
    out.reserve(map.size());
    for (const auto& [name, count] : map) out.push_back({name, count});
    return out;
}

bool ends_with(string_view s, string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

// One open attribute or geometry element.
struct PendingEntity {
    const std::string* kind;  // a key of the type-count map, whose nodes never move
    std::vector<std::string> powers;
    std::optional<std::string> name;
    std::size_t depth;  // stack length just after the element was pushed
    bool is_source;     // kind is "source_att"
};

enum class Setting : std::uint8_t {
    Solution,
    Dimensionality,
    Transient,
    Radiation,
    TurbulenceType,
    GravityDirection,
    AmbientTemperature,
    DatumPressure,
    OuterIterations,
};

struct SettingPath {
    string_view a, b, c;
    Setting field;
};

// Matched against the last three open elements, wherever they stand, in this order.
constexpr SettingPath kSettingPaths[] = {
    {"model", "modeling", "solution", Setting::Solution},
    {"model", "modeling", "dimensionality", Setting::Dimensionality},
    {"model", "modeling", "transient", Setting::Transient},
    {"model", "modeling", "radiation", Setting::Radiation},
    {"model", "turbulence", "turbulence_type", Setting::TurbulenceType},
    {"model", "gravity", "normal_direction", Setting::GravityDirection},
    {"model", "global", "ambient_temperature", Setting::AmbientTemperature},
    {"model", "global", "datum_pressure", Setting::DatumPressure},
    {"solve", "overall_control", "outer_iterations", Setting::OuterIterations},
};

constexpr string_view kAxes[] = {"x_grid", "y_grid", "z_grid"};

int axis_index(string_view n) {
    if (n.size() != 6 || n.substr(1) != "_grid") return -1;
    for (int i = 0; i < 3; ++i)
        if (n == kAxes[i]) return i;
    return -1;
}

bool is_grid_field(string_view e) { return e == "grid_type" || e == "min_size" || e == "max_size"; }

bool is_domain_field(string_view e) { return e == "fluid" || ends_with(e, "_ambient") || ends_with(e, "_boundary"); }

class ParserState {
public:
    explicit ParserState(std::uint64_t max_bytes) : remaining_(max_bytes) {}

    std::size_t depth() const { return levels_.size(); }

    Result<void> start(string_view n) {
        if (!root_) {
            if (n != "xml_case" && n != "sm_xml_case")
                return std::unexpected(KorvaneError::msg("expected FloTHERM FloXML root <xml_case> or <sm_xml_case>, got <" +
                                                         std::string(n) + ">"));
            root_.emplace(n);
        }
        const bool parent_is_geometry = !levels_.empty() && top() == "geometry";

        Level level{names_.size(), 0};
        names_.append(n);
        if (n == "attributes") {
            level.flags |= kAttributes;
            ++attributes_open_;
        }
        if (int a = axis_index(n); a >= 0) {
            level.flags |= kAxis;
            axes_.push_back(std::uint8_t(a));
        }
        if (n == "solution_domain") {
            level.flags |= kDomain;
            ++domains_open_;
        }
        levels_.push_back(level);
        const std::size_t d = levels_.size();

        if (attributes_open_ > 0 && ends_with(n, "_att")) {
            const bool source = n == "source_att";
            open_attributes_.push_back({count_key(attribute_type_counts_, n), {}, std::nullopt, d, source});
            levels_.back().flags |= kAttributeEntity;
            if (source) ++sources_open_;
        } else if (parent_is_geometry) {
            open_geometry_.push_back({count_key(geometry_type_counts_, n), {}, std::nullopt, d, false});
            levels_.back().flags |= kGeometryEntity;
        }

        // A later domain replaces whatever an earlier one gathered.
        if (n == "solution_domain") solution_domain_.emplace();
        return {};
    }

    void end(string_view n) {
        if (levels_.empty()) return;  // the XML reader never lets this happen
        const std::size_t d = levels_.size();
        const Level level = levels_.back();
        if (level.flags & kAttributeEntity) close_entity(open_attributes_, attributes_, n, d, true);
        if (level.flags & kGeometryEntity) close_entity(open_geometry_, geometry_, n, d, false);
        if (level.flags & kAttributes) --attributes_open_;
        if (level.flags & kAxis) axes_.pop_back();
        if (level.flags & kDomain) --domains_open_;
        names_.resize(level.start);
        levels_.pop_back();
    }

    // Whether a text of the innermost open element would be recorded: it answers from the last
    // three names and the counters alone.
    bool is_relevant_text() const {
        const std::size_t n = levels_.size();
        if (n == 0) return false;
        const string_view e = top();
        if (e == "name") return n == 2 || names_open_entity();
        if (n >= 3 && setting_of(e)) return true;
        if (e == "power") return sources_open_ > 0;
        if (!axes_.empty() && is_grid_field(e)) return true;
        return domains_open_ > 0 && is_domain_field(e);
    }

    // One text event of the innermost open element, raw. Relevance is asked first, so that a
    // text nobody records is neither decoded nor trimmed; `scratch` holds a decoded copy when
    // the bytes are not well-formed UTF-8.
    void text(string_view raw, std::string& scratch) {
        if (!is_relevant_text()) return;
        string_view t = raw;
        if (!text::is_valid_utf8(t)) {
            scratch = text::lossy_utf8(t);
            t = scratch;
        }
        t = text::trim_unicode(t);
        if (!t.empty()) record(t);
    }

private:
    void record(string_view t) {
        if (remaining_ < t.size()) {
            truncated_ = true;
            return;
        }
        remaining_ -= t.size();

        const std::size_t n = levels_.size();
        const string_view e = top();
        if (n == 2 && e == "name") {
            name_.emplace(t);
            return;
        }
        if (n >= 3) {
            if (auto s = setting_of(e)) {
                if (*s == Setting::Transient) transient_ = parse_bool(t);
                else setting_field(*s).emplace(t);
                return;
            }
        }
        if (!axes_.empty() && is_grid_field(e)) {
            FlothermGridAxis& axis = grid_axis(kAxes[axes_.back()]);
            auto& field = e == "grid_type" ? axis.grid_type : e == "min_size" ? axis.min_size : axis.max_size;
            field.emplace(t);
            return;
        }
        if (e == "power" && sources_open_ > 0) {
            for (auto it = open_attributes_.rbegin(); it != open_attributes_.rend(); ++it) {
                if (it->is_source) {
                    it->powers.emplace_back(t);
                    return;
                }
            }
        }
        if (e == "name") {
            if (!open_attributes_.empty() && open_attributes_.back().depth + 1 == n) {
                open_attributes_.back().name.emplace(t);
                return;
            }
            if (!open_geometry_.empty() && open_geometry_.back().depth + 1 == n) {
                open_geometry_.back().name.emplace(t);
                return;
            }
        }
        if (domains_open_ > 0 && solution_domain_) {
            if (e == "fluid") {
                solution_domain_->fluid.emplace(t);
            } else if (ends_with(e, "_ambient")) {
                solution_domain_->boundaries.push_back(
                    {std::string(e.substr(0, e.size() - 8)), "ambient", std::string(t)});
            } else if (ends_with(e, "_boundary")) {
                solution_domain_->boundaries.push_back(
                    {std::string(e.substr(0, e.size() - 9)), "boundary", std::string(t)});
            }
        }
    }

public:
    Result<FlothermFloxmlSummary> finish() && {
        if (!root_) return std::unexpected(KorvaneError::msg("FloTHERM FloXML file did not contain a root element"));
        auto by_kind_then_name = [](const FlothermEntity& a, const FlothermEntity& b) {
            if (int c = a.kind.compare(b.kind); c != 0) return c < 0;
            return a.name < b.name;
        };
        std::stable_sort(grid_.begin(), grid_.end(), [](const auto& a, const auto& b) { return a.axis < b.axis; });
        std::stable_sort(attributes_.begin(), attributes_.end(), by_kind_then_name);
        std::stable_sort(geometry_.begin(), geometry_.end(), by_kind_then_name);
        std::stable_sort(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        if (solution_domain_)
            std::stable_sort(solution_domain_->boundaries.begin(), solution_domain_->boundaries.end(),
                             [](const auto& a, const auto& b) { return a.face < b.face; });

        FlothermFloxmlSummary s;
        s.root = std::move(*root_);
        s.name = std::move(name_);
        s.solution = std::move(solution_);
        s.dimensionality = std::move(dimensionality_);
        s.transient = transient_;
        s.radiation = std::move(radiation_);
        s.turbulence_type = std::move(turbulence_type_);
        s.gravity_direction = std::move(gravity_direction_);
        s.ambient_temperature = std::move(ambient_temperature_);
        s.datum_pressure = std::move(datum_pressure_);
        s.outer_iterations = std::move(outer_iterations_);
        s.grid = std::move(grid_);
        s.attribute_type_counts = counts(attribute_type_counts_);
        s.attributes = std::move(attributes_);
        s.geometry_type_counts = counts(geometry_type_counts_);
        s.geometry = std::move(geometry_);
        s.sources = std::move(sources_);
        s.solution_domain = std::move(solution_domain_);
        s.truncated = truncated_;
        return s;
    }

private:
    enum : std::uint8_t {
        kAttributes = 1,        // the element is "attributes"
        kAxis = 2,              // a grid axis element
        kDomain = 4,            // "solution_domain"
        kAttributeEntity = 8,   // has an entry in open_attributes_
        kGeometryEntity = 16,   // has an entry in open_geometry_
    };
    struct Level {
        std::size_t start;  // where its name begins in names_
        std::uint8_t flags;
    };

    string_view top() const { return string_view(names_).substr(levels_.back().start); }
    string_view name_at(std::size_t i) const {  // 0 = outermost
        std::size_t b = levels_[i].start;
        std::size_t e = i + 1 < levels_.size() ? levels_[i + 1].start : names_.size();
        return string_view(names_).substr(b, e - b);
    }

    bool names_open_entity() const {
        const std::size_t n = levels_.size();
        return (!open_attributes_.empty() && open_attributes_.back().depth + 1 == n) ||
               (!open_geometry_.empty() && open_geometry_.back().depth + 1 == n);
    }

    // The setting whose path ends the stack, if any; the caller makes sure three are open.
    std::optional<Setting> setting_of(string_view e) const {
        const std::size_t n = levels_.size();
        for (const auto& p : kSettingPaths) {
            if (p.c != e) continue;
            if (name_at(n - 2) == p.b && name_at(n - 3) == p.a) return p.field;
        }
        return std::nullopt;
    }

    std::optional<std::string>& setting_field(Setting s) {
        switch (s) {
            case Setting::Solution: return solution_;
            case Setting::Dimensionality: return dimensionality_;
            case Setting::Radiation: return radiation_;
            case Setting::TurbulenceType: return turbulence_type_;
            case Setting::GravityDirection: return gravity_direction_;
            case Setting::AmbientTemperature: return ambient_temperature_;
            case Setting::DatumPressure: return datum_pressure_;
            case Setting::OuterIterations: return outer_iterations_;
            case Setting::Transient: break;
        }
        return solution_;  // not reached: the transient flag is handled by the caller
    }

    FlothermGridAxis& grid_axis(string_view axis) {
        for (auto& g : grid_)
            if (g.axis == axis) return g;
        grid_.push_back({std::string(axis), std::nullopt, std::nullopt, std::nullopt});
        return grid_.back();
    }

    static const std::string* count_key(CountMap& map, string_view n) {
        auto it = map.find(n);
        if (it == map.end()) it = map.emplace(std::string(n), 0).first;
        ++it->second;
        return &it->first;
    }

    // Entities sit at strictly increasing depths, so the one closing now, if any, is the last.
    void close_entity(std::vector<PendingEntity>& open, std::vector<FlothermEntity>& named, string_view n,
                      std::size_t d, bool attributes) {
        for (std::size_t i = open.size(); i-- > 0;) {
            PendingEntity& p = open[i];
            if (p.depth < d) return;
            if (p.depth != d || *p.kind != n) continue;
            if (p.name) {
                if (attributes && p.is_source) sources_.push_back({*p.name, std::move(p.powers)});
                named.push_back({*p.kind, std::move(*p.name)});
            }
            if (p.is_source) --sources_open_;
            open.erase(open.begin() + std::ptrdiff_t(i));
            return;
        }
    }

    // The open elements: their local names end to end, and where each begins.
    std::string names_;
    std::vector<Level> levels_;
    std::size_t attributes_open_ = 0;
    std::size_t domains_open_ = 0;
    std::size_t sources_open_ = 0;    // open attribute entities of kind "source_att"
    std::vector<std::uint8_t> axes_;  // open grid axis elements, innermost last

    std::optional<std::string> root_;
    std::optional<std::string> name_, solution_, dimensionality_, radiation_, turbulence_type_, gravity_direction_,
        ambient_temperature_, datum_pressure_, outer_iterations_;
    std::optional<bool> transient_;
    std::vector<FlothermGridAxis> grid_;
    std::vector<FlothermEntity> attributes_, geometry_;
    std::vector<FlothermSource> sources_;
    std::vector<PendingEntity> open_attributes_, open_geometry_;
    CountMap attribute_type_counts_, geometry_type_counts_;
    std::optional<FlothermSolutionDomain> solution_domain_;
    std::uint64_t remaining_;
    bool truncated_ = false;
};

// The local name of a raw element name. Names are nearly always plain ASCII and are then used
// in place; only a name with ill-formed bytes is decoded into `scratch`.
string_view local_view(string_view raw, std::string& scratch) {
    const void* colon = raw.empty() ? nullptr : memrchr(raw.data(), ':', raw.size());
    string_view tail = colon ? raw.substr(std::size_t(static_cast<const char*>(colon) - raw.data()) + 1) : raw;
    if (text::is_valid_utf8(tail)) return tail;
    scratch = text::lossy_utf8(tail);
    return scratch;
}

}  // namespace

Result<FlothermFloxmlSummary> inspect_flotherm_floxml(const std::string& path, std::uint64_t max_bytes) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto reader = xml::PullReader::over_file(std::move(*fd));
    ParserState state(max_bytes);
    std::string scratch;
    for (;;) {
        auto ev = reader.next();
        if (!ev) return std::unexpected(KorvaneError::xml(std::move(ev.error())));
        switch (ev->kind) {
            case xml::EventKind::Start:
            case xml::EventKind::Empty: {
                string_view n = local_view(ev->name, scratch);
                if (auto r = state.start(n); !r) return std::unexpected(std::move(r.error()));
                if (ev->kind == xml::EventKind::Empty) state.end(n);
                break;
            }
            case xml::EventKind::End: state.end(local_view(ev->name, scratch)); break;
            case xml::EventKind::Text: state.text(ev->content, scratch); break;
            case xml::EventKind::Eof: return std::move(state).finish();
            default: break;  // CDATA, comments, declarations, references: not read
        }
    }
}

}  // namespace korvane::parsers
