#include "core/support/xml_pull.hpp"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <chrono>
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

// Number of bytes equal to a or b in [p, e).
inline std::size_t count2(const char* p, const char* e, char a, char b) noexcept {
    std::size_t n = 0;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
    while (e - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)));
        n += std::size_t(std::popcount(unsigned(m)));
        p += 16;
    }
#endif
    for (; p < e; ++p) n += *p == a || *p == b;
    return n;
}

inline const char* find_seq(const char* p, const char* e, const char* needle, std::size_t n) noexcept {
    if (e - p < std::ptrdiff_t(n)) return e;
    const void* r = memmem(p, std::size_t(e - p), needle, n);
    return r ? static_cast<const char*>(r) : e;
}

// First byte in [p, e) that is not XML white space, or e. Indentation between tags is most of
// the text an XML document holds, and nearly all of it is dropped.
inline const char* skip_space(const char* p, const char* e) noexcept {
#if defined(__SSE2__)
    const __m128i sp = _mm_set1_epi8(' '), nl = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t'),
                  cr = _mm_set1_epi8('\r');
    while (e - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, sp), _mm_cmpeq_epi8(x, nl)),
                                  _mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, cr)));
        unsigned m = ~unsigned(_mm_movemask_epi8(ws)) & 0xFFFFu;
        if (m) return p + __builtin_ctz(m);
        p += 16;
    }
#endif
    while (p < e && is_xml_space(*p)) ++p;
    return p;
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

// Where a DOCTYPE declaration's scan stands: its body ends at the first ">" outside quotes,
// comments, processing instructions and the internal subset's brackets.
struct DoctypeScan {
    std::size_t depth = 0;         // open "[" of the internal subset
    char quote = 0;                // inside a quoted literal
    const char* close = nullptr;   // inside a comment or processing instruction: what ends it
    std::size_t close_len = 0;
};

// Scans [p, e) on from `st`. Returns the closing ">", or null when the input ends first: then
// `p` is where the scan resumes once more input follows (earlier bytes are no longer needed).
const char* scan_doctype(const char*& p, const char* e, DoctypeScan& st) noexcept {
    for (;;) {
        if (st.quote) {
            const void* q = std::memchr(p, st.quote, std::size_t(e - p));
            if (!q) {
                p = e;
                return nullptr;
            }
            p = static_cast<const char*>(q) + 1;
            st.quote = 0;
            continue;
        }
        if (st.close) {
            const char* found = find_seq(p, e, st.close, st.close_len);
            if (found == e) {
                if (std::size_t(e - p) > st.close_len - 1) p = e - (st.close_len - 1);
                return nullptr;
            }
            p = found + st.close_len;
            st.close = nullptr;
            continue;
        }
        if (p >= e) return nullptr;
        char c = *p;
        if (c == '"' || c == '\'') {
            st.quote = c;
            ++p;
            continue;
        }
        if (c == '<' && st.depth > 0) {
            if (e - p < 4) return nullptr;
            if (std::memcmp(p, "<!--", 4) == 0) st.close = "-->", st.close_len = 3;
            else if (p[1] == '?') st.close = "?>", st.close_len = 2;
            if (st.close) {
                p += 2;
                continue;
            }
        } else if (c == '[') {
            ++st.depth;
        } else if (c == ']') {
            if (st.depth > 0) --st.depth;
        } else if (c == '>' && st.depth == 0) {
            return p;
        }
        ++p;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Attributes

namespace {

// Bytes that end an attribute's key.
constexpr bool is_key_end(char c) noexcept { return is_xml_space(c) || c == '=' || c == '"' || c == '\''; }

// SipHash-1-3 under a key drawn once per process: keys that collide can then not be chosen in
// advance, which keeps the repeat check linear on any document.
struct SipKey {
    std::uint64_t k0, k1;
};

const SipKey& sip_key() {
    static const SipKey key = [] {
        SipKey k{};
        if (getrandom(&k, sizeof k, GRND_NONBLOCK) != ssize_t(sizeof k)) {
            // No entropy yet (early boot): the clock and an address still vary between runs.
            k.k0 = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
            k.k1 = std::uint64_t(reinterpret_cast<std::uintptr_t>(&k)) * 0x9E3779B97F4A7C15ull;
        }
        return k;
    }();
    return key;
}

std::uint64_t sip_hash(string_view s) noexcept {
    const SipKey& key = sip_key();
    std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull, v1 = key.k1 ^ 0x646f72616e646f6dull,
                  v2 = key.k0 ^ 0x6c7967656e657261ull, v3 = key.k1 ^ 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    };
    auto absorb = [&](std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    };
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, p + i, 8);
        if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
        absorb(m);
    }
    std::uint64_t last = std::uint64_t(n) << 56;
    for (std::size_t j = 0; i + j < n; ++j) last |= std::uint64_t(static_cast<unsigned char>(p[i + j])) << (8 * j);
    absorb(last);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// A slot value with its low `bits` bits set.
template <class Slot>
Slot low_bits(unsigned bits) noexcept {
    return bits >= sizeof(Slot) * 8 ? Slot(~Slot(0)) : Slot((Slot(1) << bits) - 1);
}

}  // namespace

bool Attributes::KeyOffsets::insert(string_view area, string_view key) {
    if (count_ == 0) {
        offset_bits_ = unsigned(std::bit_width(area.size()));
        // Every key delivered has a value between two quote bytes of its own, so half the
        // quote bytes bound the number of keys: the table is made that large at once (at most
        // as many bytes as the area) and seldom has to grow.
        std::size_t most = count2(area.data(), area.data() + area.size(), '"', '\'') / 2;
        std::size_t slot_size = offset_bits_ > 32 ? sizeof(std::uint64_t) : sizeof(std::uint32_t);
        std::size_t slots = std::clamp<std::size_t>(std::bit_ceil(most + most / 3 + 1), kMinSlots,
                                                    std::max(kMinSlots, std::bit_floor(area.size() / slot_size)));
        if (offset_bits_ > 32) wide_.assign(slots, 0);
        else narrow_.assign(slots, 0);
    }
    return offset_bits_ > 32 ? insert_into(wide_, area, key) : insert_into(narrow_, area, key);
}

template <class Slot>
bool Attributes::KeyOffsets::insert_into(std::vector<Slot>& slots, string_view area, string_view key) {
    constexpr unsigned kBits = sizeof(Slot) * 8;
    const unsigned tag_bits = kBits - offset_bits_;
    const Slot offset_mask = low_bits<Slot>(offset_bits_);
    if ((count_ + 1) * 4 > slots.size() * 3) grow(slots, area);
    const std::uint64_t h = sip_hash(key);
    const Slot tag = tag_bits == 0 ? 0 : Slot(h >> (64 - tag_bits)) << offset_bits_;
    const std::size_t at = std::size_t(key.data() - area.data());
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        Slot s = slots[i];
        if (s == 0) {
            slots[i] = tag | Slot(at + 1);
            ++count_;
            return false;
        }
        if ((s & ~offset_mask) != tag) continue;
        // An earlier key equal to this one has its bytes and then a byte that ends a key.
        std::size_t other = std::size_t(s & offset_mask) - 1;
        if (other + key.size() < area.size() && std::memcmp(area.data() + other, key.data(), key.size()) == 0 &&
            is_key_end(area[other + key.size()]))
            return true;
    }
}

template <class Slot>
void Attributes::KeyOffsets::grow(std::vector<Slot>& slots, string_view area) {
    const Slot offset_mask = low_bits<Slot>(offset_bits_);
    std::vector<Slot> bigger(slots.size() * 2, 0);
    const std::size_t mask = bigger.size() - 1;
    for (Slot s : slots) {
        if (s == 0) continue;
        std::size_t from = std::size_t(s & offset_mask) - 1, to = from;
        while (to < area.size() && !is_key_end(area[to])) ++to;
        std::size_t i = sip_hash(area.substr(from, to - from)) & mask;
        while (bigger[i] != 0) i = (i + 1) & mask;
        bigger[i] = s;  // the tag bits come from the hash's top bits, not its index bits
    }
    slots = std::move(bigger);
}

bool Attributes::seen_before(string_view key) {
    if (more_seen_.empty()) {
        for (std::size_t i = 0; i < inline_count_; ++i)
            if (inline_seen_[i] == key) return true;
        if (inline_count_ < kInlineKeys) {
            inline_seen_[inline_count_++] = key;
            return false;
        }
        // Past the inline keys every key goes to the table, the inline ones first.
        for (string_view k : inline_seen_) more_seen_.insert(area_, k);
    }
    return more_seen_.insert(area_, key);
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
    while (pos_ < n && !is_key_end(area_[pos_])) ++pos_;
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

// Hidden: its members are called directly, not through the module's symbol table.
struct [[gnu::visibility("hidden")]] PullReader::Impl {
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
    std::size_t cap = 0;  // starts at the read block size; grows only for a longer token

    bool started = false;
    bool done = false;
    bool unusual = true;  // not started, done, or inside a long token: next() looks first
    std::string error;

    // Open elements: their names concatenated, and where each begins.
    std::string names;
    std::vector<std::size_t> starts;

    // What the caller of next() will use, noted when a token fills the buffer.
    Content want = Content::Keep;
    std::size_t text_limit = 0;

    // A token that filled the whole buffer and is not held: it is scanned as it streams
    // through, its bytes dropped behind the scan. Only a file source has one.
    enum class Long : std::uint8_t { None, Text, Pieces, Reference, Delimited, DocType, StartTag, EndTag };
    struct LongToken {
        Long kind = Long::None;
        std::uint64_t begun = 0;    // offset of its first byte, for messages
        EventKind event{};          // Delimited: its kind (comment, CDATA, PI or declaration)
        const char* close = nullptr;
        std::size_t close_len = 0;
        const char* what = nullptr;
        DoctypeScan doctype;
        char quote = 0;             // StartTag: inside a quoted value
        char last = 0;              // StartTag: the byte before the scan, outside quotes
        std::uint64_t seen = 0;     // EndTag: bytes of its name area scanned
        bool match = false;         // EndTag: so far the open element's name, then white space
        bool tail_text = false;     // EndTag: a byte other than white space at or after byte 64
    } lng;
    std::string held;  // StartTag: the element name; EndTag: the name closed
    std::string head;  // EndTag: the first bytes of its name area, for a message

    enum class Step { Event, Done, Skip, More, Fail };

    std::uint64_t at(std::size_t p) const { return base + p; }

    Step fail(std::string message) {
        error = std::move(message);
        return Step::Fail;
    }
    Step more_or_fail(const char* what, std::uint64_t begun) {
        if (!eof) return Step::More;
        return fail(std::string("unexpected end of input inside ") + what + " begun at byte " + std::to_string(begun));
    }
    std::string no_reference(std::uint64_t begun) const {
        return "'&' at byte " + std::to_string(begun) +
               " begins no reference: no ';' before the next '&', '<' or the end of input";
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

    // One loop for each mode, so that what a mode drops costs nothing in the others.
    template <Content content>
    [[gnu::always_inline]] inline std::expected<Event, std::string> next(std::size_t limit) {
        Event ev;
        if (unusual) [[unlikely]] {
            if (done) {
                if (!error.empty()) return std::unexpected(error);
                return Event{};
            }
            if (lng.kind != Long::None) return go_on_long(ev);  // the pieces of a long text
            if (!started && !start_input()) {
                done = true;
                return std::unexpected(error);
            }
            unusual = false;
        }
        for (;;) {
            Step s;
            if (pos == end) {
                if (eof) {
                    done = unusual = true;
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
                case Step::Event:
                    // What the caller will not use of an event found whole in the buffer is
                    // emptied (an End event has no content, a reference only a name).
                    if constexpr (content != Content::Keep) {
                        if (content == Content::Discard || ev.kind != EventKind::Text) {
                            ev.content = {};
                            if (ev.kind == EventKind::Reference) ev.name = {};
                        }
                    }
                    return ev;
                case Step::Done:
                case Step::Skip: break;
                case Step::More:
                    if (end - pos == cap && cap >= kMinBuffer) {
                        want = content;
                        text_limit = limit;
                        if (begin_long()) return go_on_long(ev);
                    }
                    if (!refill()) {
                        done = unusual = true;
                        return std::unexpected(error);
                    }
                    break;
                case Step::Fail: done = unusual = true; return std::unexpected(error);
            }
        }
    }

    // Before the first token: a UTF-8 byte-order mark is skipped. False on a read failure.
    bool start_input() {
        while (end - pos < 3 && !eof)
            if (!refill()) return false;
        if (end - pos >= 3 && std::memcmp(data + pos, "\xEF\xBB\xBF", 3) == 0) pos += 3;
        started = true;
        return true;
    }

    // Scans the long token on until its event (or the next piece of a long text) is ready.
    [[gnu::noinline]] std::expected<Event, std::string> go_on_long(Event& ev) {
        unusual = true;
        for (;;) {
            switch (long_step(ev)) {
                case Step::Done: return ev;
                case Step::More:
                    if (!refill()) {
                        done = true;
                        return std::unexpected(error);
                    }
                    break;
                case Step::Fail: done = true; return std::unexpected(error);
                default: break;  // not returned by long_step()
            }
        }
    }

    // The token at pos fills the whole buffer. When its content is not to be held, it is taken
    // on as a long token (its opening dropped once known) and true returned; otherwise the
    // buffer must grow. The buffer holds at least kMinBuffer bytes of it, enough to tell its kind.
    [[gnu::noinline]] bool begin_long() {
        const char* t = data + pos;
        const char* e = data + end;
        const bool keep_markup = want == Content::Keep;
        LongToken l;
        l.begun = at(pos);
        if (*t == '&') {
            if (keep_markup) return false;
            l.kind = Long::Reference;
            pos += 1;
        } else if (*t != '<') {
            // text_run() has moved pos to its first byte that is not white space
            if (want == Content::Discard) l.kind = Long::Text;
            else if (cap > text_limit / 2) l.kind = Long::Pieces;
            else return false;
        } else if (t[1] == '/') {
            // An end tag delivers only the open element's name, held anyway: any mode will do.
            l.kind = Long::EndTag;
            l.match = !starts.empty();
            head.clear();
            pos += 2;
        } else if (keep_markup) {
            return false;
        } else if (t[1] == '?') {
            string_view body(t + 2, std::size_t(e - t - 2));
            bool decl = body.starts_with("xml") && is_xml_space(body[3]);
            l.kind = Long::Delimited;
            l.event = decl ? EventKind::Decl : EventKind::PI;
            l.close = "?>", l.close_len = 2, l.what = "a processing instruction";
            pos += 2;
        } else if (t[1] == '!') {
            // markup() let only these three through
            l.kind = Long::Delimited;
            l.close_len = 3;
            if (std::memcmp(t, "<!--", 4) == 0) {
                l.event = EventKind::Comment, l.close = "-->", l.what = "a comment";
                pos += 4;
            } else if (std::memcmp(t, "<![CDATA[", 9) == 0) {
                l.event = EventKind::CData, l.close = "]]>", l.what = "a CDATA section";
                pos += 9;
            } else {
                l.kind = Long::DocType;
                pos += 9;
            }
        } else {
            // A start tag: its name is held; one longer than the buffer makes it grow.
            const char* n = t + 1;
            while (n < e && !kNameStops.stop[static_cast<unsigned char>(*n)]) ++n;
            if (n == e) return false;
            held.assign(t + 1, n);
            l.kind = Long::StartTag;
            pos = std::size_t(n - data);
        }
        lng = l;
        return true;
    }

    Step end_long() {
        lng.kind = Long::None;
        unusual = false;
        return Step::Done;
    }

    // Goes on scanning the long token from pos: either its event is ready, or all of the window
    // but what the scan still needs is consumed and more input is wanted.
    Step long_step(Event& ev) {
        const char* p = data + pos;
        const char* e = data + end;
        ev = Event{};
        switch (lng.kind) {
            case Long::None: break;
            case Long::Text: {
                const char* stop = find2(p, e, '<', '&');
                pos = std::size_t(stop - data);
                if (stop == e && !eof) return Step::More;
                ev.kind = EventKind::Text;
                return end_long();
            }
            case Long::Pieces: {
                const char* stop = find2(p, e, '<', '&');
                ev.kind = EventKind::Text;
                pos = std::size_t(stop - data);
                if (stop == e && !eof) {
                    if (p == e) return Step::More;
                    ev.content = string_view(p, std::size_t(e - p));
                    ev.partial = true;
                    return Step::Done;
                }
                ev.content = trim_xml_end(string_view(p, std::size_t(stop - p)));
                return end_long();
            }
            case Long::Reference: {
                const char* stop = find3(p, e, ';', '&', '<');
                pos = std::size_t(stop - data);
                if (stop == e && !eof) return Step::More;
                if (stop == e || *stop != ';') return fail(no_reference(lng.begun));
                pos += 1;
                ev.kind = EventKind::Reference;
                return end_long();
            }
            case Long::Delimited: {
                const char* found = find_seq(p, e, lng.close, lng.close_len);
                if (found == e) {
                    // keep what could be the start of the closing sequence
                    if (end - pos > lng.close_len - 1) pos = end - (lng.close_len - 1);
                    return more_or_fail(lng.what, lng.begun);
                }
                pos = std::size_t(found - data) + lng.close_len;
                ev.kind = lng.event;
                return end_long();
            }
            case Long::DocType: {
                const char* gt = scan_doctype(p, e, lng.doctype);
                pos = std::size_t(p - data);
                if (!gt) return more_or_fail("a DOCTYPE declaration", lng.begun);
                pos = std::size_t(gt - data) + 1;
                ev.kind = EventKind::DocType;
                return end_long();
            }
            case Long::StartTag: {
                for (;;) {
                    if (lng.quote) {
                        const void* q = std::memchr(p, lng.quote, std::size_t(e - p));
                        if (!q) {
                            pos = end;
                            return more_or_fail("a start tag", lng.begun);
                        }
                        p = static_cast<const char*>(q) + 1;
                        lng.last = lng.quote;
                        lng.quote = 0;
                        continue;
                    }
                    const char* f = find3(p, e, '>', '"', '\'');
                    if (f > p) lng.last = f[-1];
                    if (f == e) {
                        pos = end;
                        return more_or_fail("a start tag", lng.begun);
                    }
                    if (*f == '>') {
                        pos = std::size_t(f - data) + 1;
                        break;
                    }
                    lng.quote = *f;
                    p = f + 1;
                }
                const bool empty = lng.last == '/';
                ev.kind = empty ? EventKind::Empty : EventKind::Start;
                ev.name = held;
                if (!empty) {
                    starts.push_back(names.size());
                    names.append(held);
                }
                return end_long();
            }
            case Long::EndTag: return long_end_tag(ev, p, e);
        }
        return end_long();
    }

    // The name area of a long end tag is compared with the open element's name as it passes;
    // what a message shows of it is its first 64 bytes (and one more, see shown()).
    Step long_end_tag(Event& ev, const char* p, const char* e) {
        constexpr std::size_t kShown = 64;
        const void* g = std::memchr(p, '>', std::size_t(e - p));
        const char* stop = g ? static_cast<const char*>(g) : e;
        string_view open = starts.empty() ? string_view() : string_view(names).substr(starts.back());
        if (!lng.match && lng.tail_text && head.size() > kShown) {
            lng.seen += std::uint64_t(stop - p);
        } else {
            for (const char* q = p; q < stop; ++q, ++lng.seen) {
                if (head.size() <= kShown) head.push_back(*q);
                if (lng.seen >= kShown && !is_xml_space(*q)) lng.tail_text = true;
                if (lng.match) lng.match = lng.seen < open.size() ? *q == open[lng.seen] : is_xml_space(*q);
            }
        }
        if (!g) {
            pos = end;
            return more_or_fail("an end tag", lng.begun);
        }
        pos = std::size_t(stop - data) + 1;
        // The name without its trailing white space: past byte 64 only whether it goes on counts.
        string_view name = lng.tail_text ? string_view(head) : trim_xml_end(head);
        if (starts.empty())
            return fail("unmatched end tag </" + shown(name) + "> at byte " + std::to_string(lng.begun) +
                        ": no element is open");
        if (!lng.match || lng.seen < open.size())
            return fail("mismatched end tag at byte " + std::to_string(lng.begun) + ": expected </" + shown(open) +
                        ">, found </" + shown(name) + ">");
        held.assign(open);
        names.resize(starts.back());
        starts.pop_back();
        ev.kind = EventKind::End;
        ev.name = held;
        return end_long();
    }

    Step text_run(Event& ev) {
        const char* e = data + end;
        const char* p = skip_space(data + pos, e);
        if (p == e) {
            // Only the unfinished text is kept across a refill; white space is dropped now, so
            // a long run of it costs no memory.
            pos = end;
            return eof ? Step::Skip : Step::More;
        }
        pos = std::size_t(p - data);
        if (*p == '<') return markup(ev);
        if (*p == '&') return reference(ev);
        const char* stop = find2(p + 1, e, '<', '&');
        if (stop == e && !eof) return Step::More;
        pos = std::size_t(stop - data);
        ev.kind = EventKind::Text;
        ev.name = {};
        ev.content = trim_xml_end(string_view(p, std::size_t(stop - p)));
        return Step::Event;
    }

    Step reference(Event& ev) {
        const char* p = data + pos + 1;
        const char* e = data + end;
        const char* stop = find3(p, e, ';', '&', '<');
        if (stop == e && !eof) return Step::More;
        if (stop == e || *stop != ';') return fail(no_reference(at(pos)));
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
        if (found == e) return more_or_fail(what, at(pos));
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
        if (found == e) return more_or_fail("a processing instruction", at(pos));
        string_view body(p, std::size_t(found - p));
        bool decl = body.starts_with("xml") && (body.size() == 3 || is_xml_space(body[3]));
        ev.kind = decl ? EventKind::Decl : EventKind::PI;
        ev.name = {};
        ev.content = body;
        pos = std::size_t(found - data) + 2;
        return Step::Event;
    }

    Step doctype(Event& ev) {
        const char* from = data + pos + 9;
        DoctypeScan st;
        const char* p = scan_doctype(from, data + end, st);
        if (!p) return more_or_fail("a DOCTYPE declaration", at(pos));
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
        const char* n = b;
        while (n < e && !kNameStops.stop[static_cast<unsigned char>(*n)]) ++n;
        if (n == e) return more_or_fail("a start tag", at(pos));
        if (n == b) return fail("malformed tag at byte " + std::to_string(at(pos)) + ": no element name after '<'");
        // The tag ends at the first ">" outside quoted values; "<" and ">" inside quotes are
        // taken as written. Most tags have no attributes and end right after the name.
        const char* p = n;
        while (*p != '>') {
            p = find3(p, e, '>', '"', '\'');
            if (p == e) return more_or_fail("a start tag", at(pos));
            if (*p == '>') break;
            const void* q = std::memchr(p + 1, *p, std::size_t(e - p - 1));
            if (!q) return more_or_fail("a start tag", at(pos));
            p = static_cast<const char*>(q) + 1;
            if (p == e) return more_or_fail("a start tag", at(pos));
        }
        const char* gt = p;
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
        if (!starts.empty()) {
            // The usual case: the end tag names the open element and closes right after it.
            std::size_t top = starts.back();
            std::size_t len = names.size() - top;
            if (std::size_t(e - b) > len && b[len] == '>' && std::memcmp(b, names.data() + top, len) == 0) {
                names.resize(top);
                starts.pop_back();
                ev.kind = EventKind::End;
                ev.name = string_view(b, len);
                ev.content = {};
                pos = std::size_t(b - data) + len + 1;
                return Step::Event;
            }
        }
        const void* gt = std::memchr(b, '>', std::size_t(e - b));
        if (!gt) return more_or_fail("an end tag", at(pos));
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
    impl->cap = block == 0 ? 1 : block;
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

std::expected<Event, std::string> PullReader::next_keep(std::size_t limit) { return impl_->next<Content::Keep>(limit); }
std::expected<Event, std::string> PullReader::next_text(std::size_t limit) { return impl_->next<Content::Text>(limit); }
std::expected<Event, std::string> PullReader::next_discard(std::size_t limit) {
    return impl_->next<Content::Discard>(limit);
}

std::size_t PullReader::depth() const { return impl_->starts.size(); }

std::size_t PullReader::buffer_capacity() const { return impl_->cap; }

}  // namespace korvane::xml
