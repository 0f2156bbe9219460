#include "core/support/xml_pull.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/support/text.hpp"

namespace korvane::xml {

namespace {

using std::string_view;
using text::is_xml_space;

// First byte equal to a or b in [p, e), or e. This and find3 are the tokenizer's inner loops:
// text runs end at "<" or "&", tags at ">" unless a quote comes first.
inline const char* find2(const char* p, const char* e, char a, char b) noexcept {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
    while (e - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)));
        if (m) return p + __builtin_ctz(unsigned(m));
        p += 16;
    }
#endif
    for (; p < e; ++p)
        if (*p == a || *p == b) return p;
    return e;
}

inline const char* find3(const char* p, const char* e, char a, char b, char c) noexcept {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
    while (e - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vc));
        int m = _mm_movemask_epi8(hit);
        if (m) return p + __builtin_ctz(unsigned(m));
        p += 16;
    }
#endif
    for (; p < e; ++p)
        if (*p == a || *p == b || *p == c) return p;
    return e;
}

inline const char* find_seq(const char* p, const char* e, const char* needle, std::size_t n) noexcept {
    if (e - p < std::ptrdiff_t(n)) return e;
    const void* r = memmem(p, std::size_t(e - p), needle, n);
    return r ? static_cast<const char*>(r) : e;
}

// Bytes that end an element name in a start tag.
struct NameStops {
    bool stop[256] = {};
    constexpr NameStops() {
        for (unsigned char c : {' ', '\t', '\r', '\n', '/', '>', '"', '\''}) stop[c] = true;
    }
};
constexpr NameStops kNameStops;

inline string_view trim_xml_end(string_view t) noexcept {
    std::size_t e = t.size();
    while (e > 0 && is_xml_space(t[e - 1])) --e;
    return t.substr(0, e);
}

// A name or key as it goes into a message: readable text, and short.
std::string shown(string_view raw) {
    constexpr std::size_t kMax = 64;
    if (raw.size() <= kMax) return text::lossy_utf8(raw);
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) --cut;
    return text::lossy_utf8(raw.substr(0, cut)) + "\u2026";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Attributes

bool Attributes::seen_before(string_view key) {
    for (std::size_t i = 0; i < inline_count_; ++i)
        if (inline_seen_[i] == key) return true;
    if (!more_seen_.empty() && more_seen_.contains(key)) return true;
    if (inline_count_ < kInlineKeys) inline_seen_[inline_count_++] = key;
    else more_seen_.insert(key);
    return false;
}

std::optional<std::expected<Attribute, std::string>> Attributes::next() {
    const std::size_t n = area_.size();
    if (missing_space_) {
        missing_space_ = false;
        std::size_t e = pos_;
        while (e < n && !is_xml_space(area_[e]) && area_[e] != '=') ++e;
        return std::unexpected("missing white space before attribute '" + shown(area_.substr(pos_, e - pos_)) + "'");
    }
    auto skip_space = [&] {
        while (pos_ < n && is_xml_space(area_[pos_])) ++pos_;
    };
    // Skips a value after "=": quoted or, when malformed, up to the next white space.
    auto skip_value = [&] {
        if (pos_ >= n) return;
        char q = area_[pos_];
        if (q == '"' || q == '\'') {
            std::size_t close = area_.find(q, pos_ + 1);
            pos_ = close == string_view::npos ? n : close + 1;
        } else {
            while (pos_ < n && !is_xml_space(area_[pos_])) ++pos_;
        }
    };

    skip_space();
    if (pos_ >= n) return std::nullopt;
    char c = area_[pos_];
    if (c == '"' || c == '\'' || c == '=') {
        if (c == '=') {
            ++pos_;
            skip_space();
        }
        skip_value();
        return std::unexpected(std::string("attribute value without a name"));
    }
    std::size_t key_start = pos_;
    while (pos_ < n) {
        char k = area_[pos_];
        if (is_xml_space(k) || k == '=' || k == '"' || k == '\'') break;
        ++pos_;
    }
    string_view key = area_.substr(key_start, pos_ - key_start);
    skip_space();
    if (pos_ >= n || area_[pos_] != '=') return std::unexpected("attribute '" + shown(key) + "' has no value");
    ++pos_;
    skip_space();
    if (pos_ >= n) return std::unexpected("attribute '" + shown(key) + "' has no value");
    char q = area_[pos_];
    if (q != '"' && q != '\'') {
        skip_value();
        return std::unexpected("value of attribute '" + shown(key) + "' is not in quotes");
    }
    std::size_t close = area_.find(q, pos_ + 1);
    if (close == string_view::npos) {
        pos_ = n;
        return std::unexpected("value of attribute '" + shown(key) + "' has no closing quote");
    }
    string_view value = area_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    if (pos_ < n && !is_xml_space(area_[pos_])) missing_space_ = true;
    if (seen_before(key)) return std::unexpected("repeated attribute '" + shown(key) + "'");
    return Attribute{key, value};
}

// ---------------------------------------------------------------------------------------------
// PullReader

struct PullReader::Impl {
    // The window [pos, end) of data is what has not been tokenized yet. In memory the data is
    // the caller's text; from a file it is buf, refilled by moving the unfinished token to
    // the front and reading behind it, so a token is always whole and contiguous.
    const char* data = nullptr;
    std::size_t pos = 0;
    std::size_t end = 0;
    std::uint64_t base = 0;  // offset in the input of data[0], for messages
    bool eof = true;         // nothing more to read beyond end

    Fd fd;
    std::unique_ptr<char[]> buf;
    std::size_t cap = 0;
    std::size_t block = 0;

    bool started = false;
    bool done = false;
    std::string error;

    // Open elements: their names concatenated, and where each begins.
    std::string names;
    std::vector<std::size_t> starts;

    enum class Step { Event, Skip, More, Fail };

    std::uint64_t at(std::size_t p) const { return base + p; }

    Step fail(std::string message) {
        error = std::move(message);
        return Step::Fail;
    }
    Step more_or_fail(const char* what, std::size_t begun) {
        if (!eof) return Step::More;
        return fail(std::string("unexpected end of input inside ") + what + " begun at byte " + std::to_string(at(begun)));
    }

    // Reads behind the window, first moving the unfinished token at pos to the front.
    bool refill() {
        if (eof) return true;
        std::size_t live = end - pos;
        if (pos > 0) {
            std::memmove(buf.get(), buf.get() + pos, live);
            base += pos;
            pos = 0;
            end = live;
        }
        if (end == cap) {  // one token fills the buffer: let it grow
            std::size_t grown = cap * 2;
            auto bigger = std::make_unique_for_overwrite<char[]>(grown);
            std::memcpy(bigger.get(), buf.get(), end);
            buf = std::move(bigger);
            cap = grown;
        }
        data = buf.get();
        auto got = read_some(fd.get(), buf.get() + end, cap - end);
        if (!got) {
            error = "read failed: " + got.error().text;
            return false;
        }
        if (*got == 0) eof = true;
        end += *got;
        return true;
    }

    std::expected<Event, std::string> next() {
        if (done) {
            if (!error.empty()) return std::unexpected(error);
            return Event{};
        }
        Event ev;
        for (;;) {
            Step s;
            if (!started) {
                s = skip_bom();
            } else if (pos == end) {
                if (eof) {
                    done = true;
                    return Event{};
                }
                s = Step::More;
            } else {
                char c = data[pos];
                if (c == '<') s = markup(ev);
                else if (c == '&') s = reference(ev);
                else s = text_run(ev);
            }
            switch (s) {
                case Step::Event: return ev;
                case Step::Skip: break;
                case Step::More:
                    if (!refill()) {
                        done = true;
                        return std::unexpected(error);
                    }
                    break;
                case Step::Fail: done = true; return std::unexpected(error);
            }
        }
    }

    Step skip_bom() {
        if (end - pos < 3 && !eof) return Step::More;
        if (end - pos >= 3 && std::memcmp(data + pos, "\xEF\xBB\xBF", 3) == 0) pos += 3;
        started = true;
        return Step::Skip;
    }

    Step text_run(Event& ev) {
        const char* p = data + pos;
        const char* e = data + end;
        const char* stop = find2(p, e, '<', '&');
        if (stop == e && !eof) {
            // Only the unfinished text is kept across the refill; leading white space is
            // dropped now, so a long run of it costs no memory.
            while (p < e && is_xml_space(*p)) ++p;
            pos = std::size_t(p - data);
            return Step::More;
        }
        string_view t = text::trim_xml(string_view(p, std::size_t(stop - p)));
        pos = std::size_t(stop - data);
        if (t.empty()) return Step::Skip;
        ev.kind = EventKind::Text;
        ev.name = {};
        ev.content = t;
        return Step::Event;
    }

    Step reference(Event& ev) {
        const char* p = data + pos + 1;
        const char* e = data + end;
        const char* stop = find3(p, e, ';', '&', '<');
        if (stop == e && !eof) return Step::More;
        if (stop == e || *stop != ';')
            return fail("'&' at byte " + std::to_string(at(pos)) +
                        " begins no reference: no ';' before the next '&', '<' or the end of input");
        ev.kind = EventKind::Reference;
        ev.name = string_view(p, std::size_t(stop - p));
        ev.content = {};
        pos = std::size_t(stop - data) + 1;
        return Step::Event;
    }

    Step markup(Event& ev) {
        // Enough bytes to tell "<![CDATA[" and "<!DOCTYPE" apart without a second look.
        if (end - pos < 9 && !eof) return Step::More;
        std::size_t avail = end - pos;
        if (avail < 2) return fail("unexpected end of input after '<' at byte " + std::to_string(at(pos)));
        char c = data[pos + 1];
        if (c == '/') return end_tag(ev);
        if (c == '?') return pi(ev);
        if (c == '!') {
            string_view head(data + pos, avail < 9 ? avail : 9);
            if (head.starts_with("<!--")) return delimited(ev, EventKind::Comment, 4, "-->", "a comment");
            if (head == "<![CDATA[") return delimited(ev, EventKind::CData, 9, "]]>", "a CDATA section");
            if (head.size() == 9 && text::iequals_ascii(head, "<!DOCTYPE")) return doctype(ev);
            return fail("unknown markup '<!' at byte " + std::to_string(at(pos)));
        }
        return start_tag(ev);
    }

    Step delimited(Event& ev, EventKind kind, std::size_t open, const char* close, const char* what) {
        const char* p = data + pos + open;
        const char* e = data + end;
        const char* found = find_seq(p, e, close, 3);
        if (found == e) return more_or_fail(what, pos);
        ev.kind = kind;
        ev.name = {};
        ev.content = string_view(p, std::size_t(found - p));
        pos = std::size_t(found - data) + 3;
        return Step::Event;
    }

    Step pi(Event& ev) {
        const char* p = data + pos + 2;
        const char* e = data + end;
        const char* found = find_seq(p, e, "?>", 2);
        if (found == e) return more_or_fail("a processing instruction", pos);
        string_view body(p, std::size_t(found - p));
        bool decl = body.starts_with("xml") && (body.size() == 3 || is_xml_space(body[3]));
        ev.kind = decl ? EventKind::Decl : EventKind::PI;
        ev.name = {};
        ev.content = body;
        pos = std::size_t(found - data) + 2;
        return Step::Event;
    }

    // The declaration ends at the first ">" outside quotes, comments, processing instructions
    // and the internal subset's brackets.
    Step doctype(Event& ev) {
        const char* p = data + pos + 9;
        const char* e = data + end;
        std::size_t depth = 0;
        for (;;) {
            if (p >= e) return more_or_fail("a DOCTYPE declaration", pos);
            char c = *p;
            if (c == '"' || c == '\'') {
                const void* q = std::memchr(p + 1, c, std::size_t(e - p - 1));
                if (!q) return more_or_fail("a DOCTYPE declaration", pos);
                p = static_cast<const char*>(q) + 1;
                continue;
            }
            if (c == '<' && depth > 0) {
                if (e - p < 4) return more_or_fail("a DOCTYPE declaration", pos);
                const char* close = nullptr;
                std::size_t len = 0;
                if (std::memcmp(p, "<!--", 4) == 0) close = "-->", len = 3;
                else if (p[1] == '?') close = "?>", len = 2;
                if (close) {
                    const char* found = find_seq(p + 2, e, close, len);
                    if (found == e) return more_or_fail("a DOCTYPE declaration", pos);
                    p = found + len;
                    continue;
                }
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                if (depth > 0) --depth;
            } else if (c == '>' && depth == 0) {
                break;
            }
            ++p;
        }
        string_view body(data + pos + 9, std::size_t(p - data - pos - 9));
        std::size_t lead = 0;
        while (lead < body.size() && is_xml_space(body[lead])) ++lead;
        ev.kind = EventKind::DocType;
        ev.name = {};
        ev.content = body.substr(lead);
        pos = std::size_t(p - data) + 1;
        return Step::Event;
    }

    Step start_tag(Event& ev) {
        const char* b = data + pos + 1;
        const char* e = data + end;
        // The tag ends at the first ">" outside quoted values; "<" and ">" inside quotes are
        // taken as written.
        const char* p = b;
        for (;;) {
            p = find3(p, e, '>', '"', '\'');
            if (p == e) return more_or_fail("a start tag", pos);
            if (*p == '>') break;
            const void* q = std::memchr(p + 1, *p, std::size_t(e - p - 1));
            if (!q) return more_or_fail("a start tag", pos);
            p = static_cast<const char*>(q) + 1;
        }
        const char* gt = p;
        const char* n = b;
        while (n < gt && !kNameStops.stop[static_cast<unsigned char>(*n)]) ++n;
        if (n == b) return fail("malformed tag at byte " + std::to_string(at(pos)) + ": no element name after '<'");
        bool empty = gt[-1] == '/' && gt - 1 >= n;
        ev.kind = empty ? EventKind::Empty : EventKind::Start;
        ev.name = string_view(b, std::size_t(n - b));
        ev.content = string_view(n, std::size_t((empty ? gt - 1 : gt) - n));
        if (!empty) {
            starts.push_back(names.size());
            names.append(ev.name);
        }
        pos = std::size_t(gt - data) + 1;
        return Step::Event;
    }

    Step end_tag(Event& ev) {
        const char* b = data + pos + 2;
        const char* e = data + end;
        const void* gt = std::memchr(b, '>', std::size_t(e - b));
        if (!gt) return more_or_fail("an end tag", pos);
        const char* g = static_cast<const char*>(gt);
        string_view name = trim_xml_end(string_view(b, std::size_t(g - b)));
        if (starts.empty())
            return fail("unmatched end tag </" + shown(name) + "> at byte " + std::to_string(at(pos)) +
                        ": no element is open");
        std::size_t top = starts.back();
        string_view open(names.data() + top, names.size() - top);
        if (name != open)
            return fail("mismatched end tag at byte " + std::to_string(at(pos)) + ": expected </" + shown(open) +
                        ">, found </" + shown(name) + ">");
        names.resize(top);
        starts.pop_back();
        ev.kind = EventKind::End;
        ev.name = name;
        ev.content = {};
        pos = std::size_t(g - data) + 1;
        return Step::Event;
    }
};

PullReader::PullReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PullReader::PullReader(PullReader&&) noexcept = default;
PullReader& PullReader::operator=(PullReader&&) noexcept = default;
PullReader::~PullReader() = default;

PullReader PullReader::over_file(Fd fd, std::size_t block) {
    auto impl = std::make_unique<Impl>();
    impl->fd = std::move(fd);
    impl->block = block == 0 ? 1 : block;
    impl->cap = impl->block;
    impl->buf = std::make_unique_for_overwrite<char[]>(impl->cap);
    impl->data = impl->buf.get();
    impl->eof = false;
    return PullReader(std::move(impl));
}

PullReader PullReader::over_memory(std::string_view text) {
    auto impl = std::make_unique<Impl>();
    impl->data = text.data();
    impl->end = text.size();
    impl->eof = true;
    return PullReader(std::move(impl));
}

std::expected<Event, std::string> PullReader::next() { return impl_->next(); }

std::size_t PullReader::depth() const { return impl_->starts.size(); }

}  // namespace korvane::xml
