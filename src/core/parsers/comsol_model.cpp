#include "core/parsers/comsol_model.hpp"

#include <simdjson.h>

#include <algorithm>

#include "core/support/text.hpp"
#include "core/support/xml_pull.hpp"

namespace korvane::parsers {

namespace {

using std::string;
using std::string_view;

// The nesting limit of "smodel.json": more than this many arrays and objects inside one
// another is an error.
constexpr std::size_t kMaxJsonNesting = 127;

void sort_unique(std::vector<string>& list) {
    std::stable_sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool is(string_view name, string_view word) { return text::iequals_ascii(name, word); }

// Walks a parsed "smodel.json". A repeated key counts with its last value only, and the
// earlier values are not walked. The parser is asked for one level more than the limit
// because it refuses a non-empty container at its last level but accepts an empty one
// there; the walk refuses any container beyond the limit, which makes the limit exact.
class SmodelWalker {
public:
    explicit SmodelWalker(TreeInfo& info) : info_(info) {}

    void walk(const simdjson::dom::element& node, std::size_t depth) {
        simdjson::dom::array array;
        simdjson::dom::object object;
        bool is_array = node.get(array) == simdjson::SUCCESS;
        if (!is_array && node.get(object) != simdjson::SUCCESS) return;  // a scalar yields nothing
        if (depth > kMaxJsonNesting) {
            too_deep_ = true;
            return;
        }
        if (is_array) {
            for (simdjson::dom::element child : array) walk(child, depth + 1);
        } else {
            walk_object(object, depth);
        }
    }

    bool too_deep() const { return too_deep_; }

private:
    struct Field {
        string_view key;
        simdjson::dom::element value;
    };

    void walk_object(const simdjson::dom::object& obj, std::size_t depth) {
        if (levels_.size() <= depth) levels_.resize(depth + 1);
        std::vector<Field>& fields = levels_[depth];
        fields.clear();
        for (simdjson::dom::key_value_pair kv : obj) fields.push_back({kv.key, kv.value});
        // Equal keys become neighbours in document order; the last of each run is the value.
        std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i + 1 == fields.size() || fields[i + 1].key != fields[i].key) fields[kept++] = fields[i];
            else check_depth(fields[i].value, depth + 1);
        }
        fields.resize(kept);

        auto member = [&](string_view key) -> const simdjson::dom::element* {
            auto it = std::lower_bound(fields.begin(), fields.end(), key,
                                       [](const Field& f, string_view k) { return f.key < k; });
            return it != fields.end() && it->key == key ? &it->value : nullptr;
        };
        auto text_of = [](const simdjson::dom::element* e) -> std::optional<string_view> {
            string_view s;
            if (e && e->get(s) == simdjson::SUCCESS) return s;
            return std::nullopt;
        };
        std::optional<string_view> tag = text_of(member("tag")), cls;
        // A present "apiClass" decides, even when it is no string: "type" is then not looked at.
        if (auto a = member("apiClass")) cls = text_of(a);
        else cls = text_of(member("type"));
        if (tag && cls) {
            if (is(*cls, "study")) info_.study_tags.emplace_back(*tag);
            else if (is(*cls, "physics")) info_.physics_tags.emplace_back(*tag);
            else if (is(*cls, "material")) info_.material_tags.emplace_back(*tag);
        }
        // Deeper objects use deeper levels only; growing `levels_` moves the vectors but not
        // their elements, so indexing this level again after each child stays valid.
        for (std::size_t i = 0; i < levels_[depth].size(); ++i) walk(levels_[depth][i].value, depth + 1);
    }

    // An earlier value of a repeated key yields no tags, but its nesting still counts.
    void check_depth(const simdjson::dom::element& node, std::size_t depth) {
        simdjson::dom::array array;
        simdjson::dom::object object;
        bool is_array = node.get(array) == simdjson::SUCCESS;
        if (!is_array && node.get(object) != simdjson::SUCCESS) return;
        if (depth > kMaxJsonNesting) {
            too_deep_ = true;
            return;
        }
        if (is_array) {
            for (simdjson::dom::element child : array) check_depth(child, depth + 1);
        } else {
            for (simdjson::dom::key_value_pair kv : object) check_depth(kv.value, depth + 1);
        }
    }

    TreeInfo& info_;
    std::vector<std::vector<Field>> levels_;
    bool too_deep_ = false;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the JSON number that fills text[begin, end) exactly, or npos when that run of
// characters is no number.
std::size_t number_end(string_view text, std::size_t begin, std::size_t end) {
    std::size_t p = begin;
    auto digits = [&] {
        std::size_t start = p;
        while (p < end && is_digit(text[p])) ++p;
        return p > start;
    };
    if (p < end && text[p] == '-') ++p;
    if (p < end && text[p] == '0') ++p;
    else if (!digits()) return string_view::npos;
    if (p < end && text[p] == '.') {
        ++p;
        if (!digits()) return string_view::npos;
    }
    if (p < end && (text[p] == 'e' || text[p] == 'E')) {
        ++p;
        if (p < end && (text[p] == '+' || text[p] == '-')) ++p;
        if (!digits()) return string_view::npos;
    }
    return p == end ? p : string_view::npos;
}

// The parser refuses valid numbers that do not fit its 64-bit integers or doubles. No number
// is ever used, so after such a refusal every valid number outside the strings is overwritten
// by "0" and blanks of the same length before the text is parsed again; a malformed number
// is left as it is, for the parser to refuse.
void blank_numbers(string& text) {
    auto in_number = [](char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
    std::size_t i = 0, n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '"') {
            for (++i; i < n && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
        } else if (c == '-' || is_digit(c)) {
            std::size_t end = i;
            while (end < n && in_number(text[end])) ++end;
            if (number_end(text, i, end) == end) {
                text[i] = '0';
                std::fill(text.begin() + std::ptrdiff_t(i) + 1, text.begin() + std::ptrdiff_t(end), ' ');
            }
            i = end;
        } else {
            ++i;
        }
    }
}

}  // namespace

void assign_modelinfo(ModelInfo& info, string_view key, string_view value) {
    if (key.empty()) return;
    string k = text::to_ascii_lower(key);
    if (k == "title") info.title = string(value);
    else if (k == "description") info.description = string(value);
    else if (k == "version" || k == "comsolversion") info.comsol_version = string(value);
    else if (k == "nodetype") info.node_type = string(value);
    else if (k == "runnable" || k == "isrunnable") {
        string v = text::to_ascii_lower(value);
        if (v == "1" || v == "yes" || v == "true") info.is_runnable = true;
        else if (v == "0" || v == "no" || v == "false") info.is_runnable = false;
        else info.is_runnable.reset();
    }
}

void collect_smodel_node(const simdjson::dom::element& node, TreeInfo& info) {
    SmodelWalker walker(info);
    walker.walk(node, 1);
}

std::vector<string> merge_sorted(std::vector<string> first, std::vector<string> second) {
    first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
    sort_unique(first);
    return first;
}

Result<void> interpret_modelinfo(string_view text, ModelInfo& info) {
    auto reader = xml::PullReader::over_memory(text);
    string current;
    for (;;) {
        auto ev = reader.next();
        if (!ev) return std::unexpected(KorvaneError::xml(std::move(ev.error())));
        switch (ev->kind) {
            case xml::EventKind::Start:
            case xml::EventKind::Empty: {
                xml::Attributes attrs(ev->content);
                while (auto a = attrs.next())
                    if (*a) assign_modelinfo(info, (*a)->key, (*a)->value);
                current.assign(ev->name);
                break;
            }
            case xml::EventKind::Text: {
                string_view t = text::trim_unicode(ev->content);
                if (!t.empty()) assign_modelinfo(info, current, t);
                break;
            }
            case xml::EventKind::Eof:
                return {};
            default:
                break;
        }
    }
}

Result<TreeInfo> interpret_dmodel(string_view text) {
    auto reader = xml::PullReader::over_memory(text);
    TreeInfo info;
    for (;;) {
        auto ev = reader.next();
        if (!ev) return std::unexpected(KorvaneError::xml(std::move(ev.error())));
        if (ev->kind == xml::EventKind::Eof) break;
        if (ev->kind != xml::EventKind::Start && ev->kind != xml::EventKind::Empty) continue;
        // The reader refuses a repeated key, so each key below is its first occurrence.
        std::optional<string_view> param, value, reference, tag;
        xml::Attributes attrs(ev->content);
        while (auto a = attrs.next()) {
            if (!*a) continue;
            string_view key = (*a)->key;
            if (key == "param") param = (*a)->value;
            else if (key == "value") value = (*a)->value;
            else if (key == "reference") reference = (*a)->value;
            else if (key == "tag") tag = (*a)->value;
        }
        if (param) {
            NamedValue p;
            p.name = string(*param);
            if (value) p.value = string(*value);
            if (reference) p.reference = string(*reference);
            info.parameters.push_back(std::move(p));
        }
        if (tag) {
            if (is(ev->name, "physics")) info.physics_tags.emplace_back(*tag);
            else if (is(ev->name, "study")) info.study_tags.emplace_back(*tag);
            else if (is(ev->name, "material")) info.material_tags.emplace_back(*tag);
        }
    }
    sort_unique(info.physics_tags);
    sort_unique(info.study_tags);
    sort_unique(info.material_tags);
    return info;
}

Result<TreeInfo> interpret_smodel(string& text) {
    simdjson::dom::parser parser;
    if (auto err = parser.allocate(text.size(), kMaxJsonNesting + 1))
        return std::unexpected(KorvaneError::json(simdjson::error_message(err)));
    simdjson::dom::element root;
    auto parse = [&] {
        if (text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING) {
            simdjson::padded_string_view view(text.data(), text.size(), text.capacity());
            return parser.parse(view).get(root);
        }
        return parser.parse(text.data(), text.size(), true).get(root);
    };
    simdjson::error_code err = parse();
    if (err == simdjson::NUMBER_ERROR) {
        blank_numbers(text);
        err = parse();
    }
    if (err) return std::unexpected(KorvaneError::json(simdjson::error_message(err)));
    TreeInfo info;
    SmodelWalker walker(info);
    walker.walk(root, 1);
    if (walker.too_deep()) return std::unexpected(KorvaneError::json(simdjson::error_message(simdjson::DEPTH_ERROR)));
    sort_unique(info.physics_tags);
    sort_unique(info.study_tags);
    sort_unique(info.material_tags);
    return info;
}

}  // namespace korvane::parsers
