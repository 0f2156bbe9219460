// FloXML documents: one streaming pass over the XML events. The reader keeps the stack of open
// element names, each classified once into a small tag, and a few counters ("attributes" open,
// solution domains open, grid axes open, sources open), so that deciding whether a text matters
// looks at the innermost three levels only, never walks the whole stack. The XML reader is told
// before each event whether a text would matter: one that does not, and every comment, CDATA
// section and other markup body, it scans in its fixed buffer without keeping, however long.
// What is recorded is charged to the byte budget.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/parsers/flotherm_names.hpp"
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

// The element names the reader reacts to. Each open element's name is classified once, when it
// opens, so that everything after works on small integers.
enum class Tag : std::uint8_t {
    Other,
    Name,
    Power,
    Fluid,
    Geometry,
    Attributes,
    SolutionDomain,
    SourceAtt,
    XGrid,
    YGrid,
    ZGrid,
    GridType,
    MinSize,
    MaxSize,
    // the elements of the setting paths
    Model,
    Solve,
    Modeling,
    Turbulence,
    Gravity,
    Global,
    OverallControl,
    Solution,
    Dimensionality,
    Transient,
    Radiation,
    TurbulenceType,
    NormalDirection,
    AmbientTemperature,
    DatumPressure,
    OuterIterations,
};

struct TagName {
    string_view name;
    Tag tag;
};

constexpr TagName kTagNames[] = {
    {"name", Tag::Name},
    {"power", Tag::Power},
    {"fluid", Tag::Fluid},
    {"geometry", Tag::Geometry},
    {"attributes", Tag::Attributes},
    {"solution_domain", Tag::SolutionDomain},
    {"source_att", Tag::SourceAtt},
    {"x_grid", Tag::XGrid},
    {"y_grid", Tag::YGrid},
    {"z_grid", Tag::ZGrid},
    {"grid_type", Tag::GridType},
    {"min_size", Tag::MinSize},
    {"max_size", Tag::MaxSize},
    {"model", Tag::Model},
    {"solve", Tag::Solve},
    {"modeling", Tag::Modeling},
    {"turbulence", Tag::Turbulence},
    {"gravity", Tag::Gravity},
    {"global", Tag::Global},
    {"overall_control", Tag::OverallControl},
    {"solution", Tag::Solution},
    {"dimensionality", Tag::Dimensionality},
    {"transient", Tag::Transient},
    {"radiation", Tag::Radiation},
    {"turbulence_type", Tag::TurbulenceType},
    {"normal_direction", Tag::NormalDirection},
    {"ambient_temperature", Tag::AmbientTemperature},
    {"datum_pressure", Tag::DatumPressure},
    {"outer_iterations", Tag::OuterIterations},
};

// Names bucketed by length, the first test that tells most names apart.
struct TagTable {
    static constexpr std::size_t kMaxLen = 19;
    TagName by_len[kMaxLen + 1][6] = {};
    std::uint8_t count[kMaxLen + 1] = {};
    constexpr TagTable() {
        for (const auto& t : kTagNames) by_len[t.name.size()][count[t.name.size()]++] = t;
    }
};
constexpr TagTable kTagTable;

inline Tag classify(string_view n) {
    if (n.size() > TagTable::kMaxLen) return Tag::Other;
    const std::size_t len = n.size();
    for (std::uint8_t i = 0; i < kTagTable.count[len]; ++i) {
        const TagName& t = kTagTable.by_len[len][i];
        if (t.name[0] == n[0] && std::memcmp(t.name.data(), n.data(), len) == 0) return t.tag;
    }
    return Tag::Other;
}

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
    Tag a, b, c;
    Setting field;
};

// Matched against the last three open elements, wherever they stand, in this order.
constexpr SettingPath kSettingPaths[] = {
    {Tag::Model, Tag::Modeling, Tag::Solution, Setting::Solution},
    {Tag::Model, Tag::Modeling, Tag::Dimensionality, Setting::Dimensionality},
    {Tag::Model, Tag::Modeling, Tag::Transient, Setting::Transient},
    {Tag::Model, Tag::Modeling, Tag::Radiation, Setting::Radiation},
    {Tag::Model, Tag::Turbulence, Tag::TurbulenceType, Setting::TurbulenceType},
    {Tag::Model, Tag::Gravity, Tag::NormalDirection, Setting::GravityDirection},
    {Tag::Model, Tag::Global, Tag::AmbientTemperature, Setting::AmbientTemperature},
    {Tag::Model, Tag::Global, Tag::DatumPressure, Setting::DatumPressure},
    {Tag::Solve, Tag::OverallControl, Tag::OuterIterations, Setting::OuterIterations},
};

constexpr string_view kAxes[] = {"x_grid", "y_grid", "z_grid"};

bool is_grid_field(Tag t) { return t == Tag::GridType || t == Tag::MinSize || t == Tag::MaxSize; }

class ParserState {
public:
    explicit ParserState(std::uint64_t max_bytes) : remaining_(max_bytes) {}

    std::size_t depth() const { return levels_.size(); }

    Result<void> start(string_view n) {
        if (!root_) {
            if (n != "xml_case" && n != "sm_xml_case")
                return std::unexpected(KorvaneError::msg(
                    "expected FloTHERM FloXML root <xml_case> or <sm_xml_case>, got <" + std::string(n) + ">"));
            root_.emplace(n);
        }
        const bool parent_is_geometry = !levels_.empty() && levels_.back().tag == Tag::Geometry;

        const Tag tag = classify(n);
        const std::size_t name_start = names_.size();
        std::uint8_t flags = 0;
        names_.append(n);
        switch (tag) {
            case Tag::Attributes: ++attributes_open_; break;
            case Tag::SolutionDomain: ++domains_open_; break;
            case Tag::XGrid: axes_.push_back(0); break;
            case Tag::YGrid: axes_.push_back(1); break;
            case Tag::ZGrid: axes_.push_back(2); break;
            default: break;
        }
        // Face settings matter only inside a domain: their suffixes are looked at only there.
        if (domains_open_ > 0) {
            if (ends_with(n, "_ambient")) flags |= kAmbient;
            else if (ends_with(n, "_boundary")) flags |= kBoundary;
        }
        const std::size_t d = levels_.size() + 1;

        if (attributes_open_ > 0 && ends_with(n, "_att")) {
            const bool source = tag == Tag::SourceAtt;
            open_attributes_.push_back({count_key(attribute_type_counts_, n), {}, std::nullopt, d, source});
            flags |= kAttributeEntity;
            if (source) open_sources_.push_back(open_attributes_.size() - 1);
        } else if (parent_is_geometry) {
            open_geometry_.push_back({count_key(geometry_type_counts_, n), {}, std::nullopt, d, false});
            flags |= kGeometryEntity;
        }
        levels_.push_back({name_start, tag, flags});

        // A later domain replaces whatever an earlier one gathered.
        if (tag == Tag::SolutionDomain) solution_domain_.emplace();
        return {};
    }

    // Closes the innermost open element. The XML reader only delivers an end tag that names the
    // open element, so its local name is the one kept on the stack and need not be derived again.
    void end() {
        if (levels_.empty()) return;  // the XML reader never lets this happen
        const std::size_t d = levels_.size();
        const Level level = levels_.back();
        const string_view n = string_view(names_).substr(level.start);
        if (level.flags & kAttributeEntity) close_entity(open_attributes_, attributes_, n, d, true);
        if (level.flags & kGeometryEntity) close_entity(open_geometry_, geometry_, n, d, false);
        switch (level.tag) {
            case Tag::Attributes: --attributes_open_; break;
            case Tag::SolutionDomain: --domains_open_; break;
            case Tag::XGrid:
            case Tag::YGrid:
            case Tag::ZGrid: axes_.pop_back(); break;
            default: break;
        }
        names_.resize(level.start);
        levels_.pop_back();
    }

    // Whether a text of the innermost open element would be recorded: it answers from the last
    // three levels and the counters alone. It is asked whenever an element opens or closes, and
    // nearly every element is one whose name the reader does not react to, answered first.
    bool is_relevant_text() const {
        if (levels_.empty()) return false;
        const Level& top = levels_.back();
        if (top.tag == Tag::Other) return (top.flags & (kAmbient | kBoundary)) != 0;
        return is_relevant_tagged(top);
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

    // What the budget has left: a relevant text longer than this cannot be recorded.
    std::uint64_t remaining() const { return remaining_; }

    // A relevant text found too long for the budget without being held (see TextPieces).
    void text_too_long() {
        if (is_relevant_text()) truncated_ = true;
    }

private:
    void record(string_view t) {
        if (remaining_ < t.size()) {
            truncated_ = true;
            return;
        }
        remaining_ -= t.size();

        const std::size_t n = levels_.size();
        const Level& top = levels_.back();
        const Tag e = top.tag;
        if (n == 2 && e == Tag::Name) {
            name_.emplace(t);
            return;
        }
        if (auto s = setting_of(e)) {
            if (*s == Setting::Transient) transient_ = parse_bool(t);
            else setting_field(*s).emplace(t);
            return;
        }
        if (!axes_.empty() && is_grid_field(e)) {
            FlothermGridAxis& axis = grid_axis(kAxes[axes_.back()]);
            auto& field = e == Tag::GridType ? axis.grid_type : e == Tag::MinSize ? axis.min_size : axis.max_size;
            field.emplace(t);
            return;
        }
        if (e == Tag::Power && !open_sources_.empty()) {
            open_attributes_[open_sources_.back()].powers.emplace_back(t);
            return;
        }
        if (e == Tag::Name) {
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
            const string_view name = string_view(names_).substr(top.start);
            if (e == Tag::Fluid) {
                solution_domain_->fluid.emplace(t);
            } else if (top.flags & kAmbient) {
                solution_domain_->boundaries.push_back(
                    {std::string(name.substr(0, name.size() - 8)), "ambient", std::string(t)});
            } else if (top.flags & kBoundary) {
                solution_domain_->boundaries.push_back(
                    {std::string(name.substr(0, name.size() - 9)), "boundary", std::string(t)});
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
        kAttributeEntity = 1,  // has an entry in open_attributes_
        kGeometryEntity = 2,   // has an entry in open_geometry_
        kAmbient = 4,          // inside a solution domain, named "..._ambient"
        kBoundary = 8,         // inside a solution domain, named "..._boundary"
    };
    struct Level {
        std::size_t start;  // where its local name begins in names_
        Tag tag;
        std::uint8_t flags;
    };

    // Relevance of a text of the innermost open element, from the last three levels and the
    // counters alone.
    [[gnu::noinline]] bool is_relevant_tagged(const Level& top) const {
        const std::size_t n = levels_.size();
        switch (top.tag) {
            case Tag::Other: break;
            case Tag::Name: return n == 2 || names_open_entity();
            case Tag::Power: return !open_sources_.empty();
            case Tag::Fluid: return domains_open_ > 0;
            case Tag::GridType:
            case Tag::MinSize:
            case Tag::MaxSize: return !axes_.empty();
            default:
                if (setting_of(top.tag)) return true;
                break;
        }
        return (top.flags & (kAmbient | kBoundary)) != 0;
    }

    bool names_open_entity() const {
        const std::size_t n = levels_.size();
        return (!open_attributes_.empty() && open_attributes_.back().depth + 1 == n) ||
               (!open_geometry_.empty() && open_geometry_.back().depth + 1 == n);
    }

    // The setting whose path ends the stack, given the innermost element's tag.
    std::optional<Setting> setting_of(Tag e) const {
        const std::size_t n = levels_.size();
        if (n < 3 || e < Tag::Solution) return std::nullopt;
        const Tag b = levels_[n - 2].tag, a = levels_[n - 3].tag;
        for (const auto& p : kSettingPaths)
            if (p.c == e && p.b == b && p.a == a) return p.field;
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
            if (p.is_source) open_sources_.pop_back();
            open.erase(open.begin() + std::ptrdiff_t(i));
            return;
        }
    }

    // The open elements: their local names end to end, and where each begins.
    std::string names_;
    std::vector<Level> levels_;
    std::size_t attributes_open_ = 0;
    std::size_t domains_open_ = 0;
    // Where the open attribute entities of kind "source_att" stand in open_attributes_, innermost
    // last: a power goes to the innermost one without a walk past the entities nested in it.
    std::vector<std::size_t> open_sources_;
    std::vector<std::uint8_t> axes_;  // open grid axis elements (0 to 2 for x to z), innermost last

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

// A relevant text that the XML reader hands over in pieces, as it is too long to hold whole.
// What is recorded of a text is its lossy decoding trimmed of Unicode white space, and the
// decoding never makes the bytes fewer: once the bytes from the first to the last character
// that is not white space are more than the budget has left, the text cannot fit. Until then
// they are kept (with the white space after the last such character, while it could still
// fit), and what is kept at the end goes through ParserState::text() as a whole text would.
// White space is told apart in the raw bytes: its characters are valid UTF-8 sequences, which
// decoding leaves as they are, and a sequence begins at every byte that can begin one.
class TextPieces {
public:
    bool active() const { return active_; }

    void begin(std::uint64_t limit) {
        limit_ = limit;
        active_ = true;
        started_ = over_ = false;
        core_.clear();
        run_.clear();
        run_len_ = 0;
        carry_len_ = 0;
    }

    void add(string_view piece) {
        if (over_) return;
        auto p = reinterpret_cast<const unsigned char*>(piece.data());
        const std::size_t n = piece.size();
        std::size_t i = 0;
        if (carry_len_ > 0) {
            // A character begun at the end of the last piece: finish it with this piece's first bytes.
            unsigned char joined[6];
            const std::size_t k = std::min<std::size_t>(n, 3);
            std::memcpy(joined, carry_, carry_len_);
            std::memcpy(joined + carry_len_, p, k);
            const std::size_t m = carry_len_ + k;
            std::size_t j = 0;
            while (j < carry_len_) {
                std::size_t len;
                Unit u = unit(joined + j, m - j, false, len);
                if (u == Unit::Short) {  // the piece was shorter than the character
                    std::memmove(carry_, joined + j, m - j);
                    carry_len_ = m - j;
                    return;
                }
                take(joined + j, len, u == Unit::Space);
                j += len;
            }
            i = j - carry_len_;
            carry_len_ = 0;
        }
        while (i < n && !over_) {
            std::size_t len;
            Unit u = unit(p + i, n - i, false, len);
            if (u == Unit::Short) {
                std::memcpy(carry_, p + i, n - i);
                carry_len_ = n - i;
                return;
            }
            take(p + i, len, u == Unit::Space);
            i += len;
        }
    }

    // After the last piece: the bytes to record, or none when they cannot fit.
    std::optional<string_view> finish() {
        for (std::size_t j = 0; j < carry_len_ && !over_;) {
            std::size_t len;
            Unit u = unit(carry_ + j, carry_len_ - j, true, len);
            take(carry_ + j, len, u == Unit::Space);
            j += len;
        }
        active_ = false;
        if (over_) return std::nullopt;
        return string_view(core_);
    }

private:
    enum class Unit { Space, Other, Short };

    // Classifies the character or stray byte at p: Unicode white space (its whole sequence), or
    // anything else (one byte: continuation bytes never begin white space), or Short when more
    // bytes are needed to tell. Beyond ASCII white space is U+0085 and U+00A0 (C2 85, C2 A0),
    // U+1680 (E1 9A 80), U+2000 to U+200A, U+2028, U+2029 and U+202F (E2 80 xx), U+205F
    // (E2 81 9F) and U+3000 (E3 80 80).
    static Unit unit(const unsigned char* p, std::size_t n, bool last, std::size_t& len) {
        const unsigned char b = p[0];
        len = 1;
        if (b < 0x80) return (b >= 0x09 && b <= 0x0D) || b == ' ' ? Unit::Space : Unit::Other;
        const std::size_t need = b == 0xC2 ? 2 : (b >= 0xE1 && b <= 0xE3) ? 3 : 0;
        if (need == 0) return Unit::Other;
        if (n < need) return last ? Unit::Other : Unit::Short;
        bool space = false;
        switch (b) {
            case 0xC2: space = p[1] == 0x85 || p[1] == 0xA0; break;
            case 0xE1: space = p[1] == 0x9A && p[2] == 0x80; break;
            case 0xE2:
                space = (p[1] == 0x80 && ((p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 ||
                                          p[2] == 0xAF)) ||
                        (p[1] == 0x81 && p[2] == 0x9F);
                break;
            default: space = p[1] == 0x80 && p[2] == 0x80; break;  // 0xE3
        }
        if (!space) return Unit::Other;
        len = need;
        return Unit::Space;
    }

    void take(const unsigned char* p, std::size_t len, bool space) {
        if (over_) return;
        const char* c = reinterpret_cast<const char*>(p);
        if (space) {
            if (!started_) return;  // leading white space is trimmed
            run_len_ += len;
            if (core_.size() + run_len_ <= limit_) run_.append(c, len);
            return;
        }
        started_ = true;
        if (core_.size() + run_len_ + len > limit_) {
            over_ = true;
            core_ = std::string();
            run_ = std::string();
            return;
        }
        core_ += run_;
        core_.append(c, len);
        run_.clear();
        run_len_ = 0;
    }

    std::uint64_t limit_ = 0;
    bool active_ = false, started_ = false, over_ = false;
    std::string core_;           // from the first character that is not white space to the last
    std::string run_;            // the white space after it, while core_ and it could fit
    std::uint64_t run_len_ = 0;  // the length of that white space
    unsigned char carry_[3];     // the start of a character cut by the end of a piece
    std::size_t carry_len_ = 0;
};

// The local name of a raw element name, as local_name() gives it. Names are nearly always plain
// ASCII without a prefix and are then used in place, found eight bytes at a look; only a name
// with other bytes goes through local_name() into `scratch`.
string_view local_view(string_view raw, std::string& scratch) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    constexpr std::uint64_t kColons = kOnes * ':';
    std::uint64_t high = 0, colon = 0;
    std::size_t i = 0;
    for (; i + 8 <= raw.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, raw.data() + i, 8);
        high |= w;
        std::uint64_t x = w ^ kColons;  // a zero byte where w holds ':'
        colon |= (x - kOnes) & ~x;
    }
    for (; i < raw.size(); ++i) {
        high |= static_cast<unsigned char>(raw[i]);
        colon |= raw[i] == ':' ? kHigh : 0;
    }
    if ((high & kHigh) == 0) {
        if ((colon & kHigh) == 0) return raw;
        return raw.substr(raw.rfind(':') + 1);
    }
    scratch = local_name(raw);
    return scratch;
}

// The longest text worth holding whole: what the budget has left.
std::size_t budget_left(const ParserState& state) {
    return std::size_t(std::min<std::uint64_t>(state.remaining(), SIZE_MAX));
}

}  // namespace

Result<FlothermFloxmlSummary> inspect_flotherm_floxml(const std::string& path, std::uint64_t max_bytes) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto reader = xml::PullReader::over_file(std::move(*fd));
    ParserState state(max_bytes);
    std::string scratch;
    TextPieces pieces;
    // Only the text of an element whose text is recorded is worth holding, and only as far as
    // the budget could take it; the reader scans everything else in its fixed buffer. Whether
    // the text is relevant changes only when an element opens or closes.
    bool relevant = false;
    for (;;) {
        auto ev = relevant ? reader.next(xml::Content::Text, budget_left(state)) : reader.next(xml::Content::Discard);
        if (!ev) return std::unexpected(KorvaneError::xml(std::move(ev.error())));
        switch (ev->kind) {
            case xml::EventKind::Start:
            case xml::EventKind::Empty: {
                string_view n = local_view(ev->name, scratch);
                if (auto r = state.start(n); !r) return std::unexpected(std::move(r.error()));
                if (ev->kind == xml::EventKind::Empty) state.end();
                relevant = state.is_relevant_text();
                break;
            }
            case xml::EventKind::End:
                state.end();
                relevant = state.is_relevant_text();
                break;
            case xml::EventKind::Text:
                if (!relevant) break;
                if (ev->partial) {
                    if (!pieces.active()) pieces.begin(state.remaining());
                    pieces.add(ev->content);
                } else if (pieces.active()) {
                    pieces.add(ev->content);
                    if (auto t = pieces.finish()) state.text(*t, scratch);
                    else state.text_too_long();
                } else {
                    state.text(ev->content, scratch);
                }
                break;
            case xml::EventKind::Eof: return std::move(state).finish();
            default: break;  // CDATA, comments, declarations, references: not read
        }
    }
}

}  // namespace korvane::parsers
