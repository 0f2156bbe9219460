#pragma once
// XML pull tokenizer. References arrive as events of their own and are never expanded; texts
// are trimmed of XML white space and not delivered when empty; end tags must match; comments
// are not validated; a UTF-8 byte-order mark is skipped. Names and values are raw bytes.
//
// Two sources: a file streamed through a fixed buffer, and text in memory. Event views stay
// valid until the next call to next(); no allocation happens per event in the common case.
// From a file, memory is bounded by the largest token whose content the caller keeps (and the
// longest element name), not by the file: content the caller says it will not use is scanned
// as it streams through the buffer and dropped.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/files.hpp"

namespace korvane::xml {

enum class EventKind {
    Start,      // <name attrs>
    Empty,      // <name attrs/>
    End,        // </name>
    Text,       // trimmed character data between markup and references; never empty
    CData,      // <![CDATA[...]]>: content is the raw section body
    Comment,    // <!--...-->
    Decl,       // <?xml ...?>
    PI,         // <?target ...?>
    DocType,    // <!DOCTYPE ...>
    Reference,  // &name; or &#...;: name is the text between '&' and ';'
    Eof,
};

struct Event {
    EventKind kind = EventKind::Eof;
    bool partial = false;      // a piece of a text too long to hold, more pieces follow (see next())
    std::string_view name;     // element name (Start, Empty, End) or reference name (Reference)
    std::string_view content;  // Text / CData / Comment / Decl / PI / DocType body; for Start and
                               // Empty the raw attribute area after the name
};

// What the caller will use of the next event. Whatever it will not use is not kept: from a file
// such content is scanned in the fixed buffer however long it is. The events, their order, and
// the errors and the bytes they name are the same in every mode; only the discarded parts arrive
// empty. Element names are always delivered.
enum class Content : std::uint8_t {
    Keep,     // everything
    Text,     // a text's content only; the rest as with Discard
    Discard,  // nothing: the content of texts, CDATA sections, comments, declarations, processing
              // instructions, DOCTYPEs and the attribute area of tags, and the name of a
              // reference, arrive empty
};

// One attribute of a tag: key and value as written (value without its quotes, unexpanded).
struct Attribute {
    std::string_view key;
    std::string_view value;
};

// Lazily parses the attribute area of a Start or Empty event, in document order. A malformed
// attribute, and a repeated key (all but its first occurrence), come back as an error; the
// attributes after it are still delivered. The views point into the area.
class Attributes {
public:
    explicit Attributes(std::string_view area) : area_(area) {}
    // None at the end of the area.
    std::optional<std::expected<Attribute, std::string>> next();

private:
    // Keys of the area, each held as where it begins: a key ends at the first byte that cannot
    // be part of one, so the area itself holds the rest. An open-addressing table of 32-bit
    // slots (64-bit for an area of 4 GiB or more), at most three quarters full, made at once
    // for as many keys as the area's quote bytes allow but no larger than the area; the bits of
    // a slot that the offset leaves free hold bits of the key's hash, which settle most probes
    // without a look at the key. Hashed under a key drawn at random per process, so that no
    // document can be made whose keys all collide.
    class KeyOffsets {
    public:
        bool empty() const { return count_ == 0; }
        // Adds `key`, a view into `area` followed there by a byte that ends a key; true when
        // an equal key was added before (and `key` is then not added).
        bool insert(std::string_view area, std::string_view key);

    private:
        template <class Slot>
        bool insert_into(std::vector<Slot>& slots, std::string_view area, std::string_view key);
        template <class Slot>
        void grow(std::vector<Slot>& slots, std::string_view area);

        static constexpr std::size_t kMinSlots = 64;
        std::vector<std::uint32_t> narrow_;
        std::vector<std::uint64_t> wide_;
        std::size_t count_ = 0;
        unsigned offset_bits_ = 0;  // the low bits of a slot: 1 + the key's offset; 0 is empty
    };

    bool seen_before(std::string_view key);

    std::string_view area_;
    std::size_t pos_ = 0;
    bool missing_space_ = false;  // the last value was followed directly by another byte
    // Keys already delivered, for the repeat check: a few inline (no allocation for ordinary
    // tags), then all of them in a table of a few bytes a key, so that a tag with a huge number
    // of attributes is checked in linear time and in memory below its own size (a small
    // multiple of it at most, for keys of a few bytes each).
    static constexpr std::size_t kInlineKeys = 16;
    std::string_view inline_seen_[kInlineKeys];
    std::size_t inline_count_ = 0;
    KeyOffsets more_seen_;
};

class PullReader {
public:
    static constexpr std::size_t kFileBuffer = 8192;
    // A buffer smaller than this grows even for a token that is not kept: below it the kind of
    // a token may not be known yet.
    static constexpr std::size_t kMinBuffer = 64;

    // Streams an open file; read failures are reader errors. `block` is the size of the
    // buffer's reads (tests use tiny blocks to put every token across a boundary); the
    // buffer grows only when a single token that must be held does not fit.
    static PullReader over_file(Fd fd, std::size_t block = kFileBuffer);
    // Reads text held in memory (not copied: it must outlive the reader).
    static PullReader over_memory(std::string_view text);

    PullReader(PullReader&&) noexcept;
    PullReader& operator=(PullReader&&) noexcept;
    ~PullReader();

    // The next event, or the reader's error message (the caller adds "xml error: ").
    // After an error or Eof the reader must not be used again (it repeats the same answer).
    // Elements still open at the end of input are no error: Eof arrives and depth() says how
    // many were left open.
    //
    // `content` says what of this event the caller will use. A text whose content is kept
    // arrives whole unless holding it would take a buffer of more than `text_limit` bytes; then
    // it arrives in pieces as it is read: consecutive Text events, all but the last marked
    // `partial`, holding its bytes in order from its first byte that is not white space; only
    // the last piece is trimmed at its end (and may be empty). The pieces after the first come
    // whatever the calls that fetch them ask. Texts held in memory always arrive whole.
    std::expected<Event, std::string> next(Content content = Content::Keep,
                                           std::size_t text_limit = std::numeric_limits<std::size_t>::max()) {
        switch (content) {
            case Content::Text: return next_text(text_limit);
            case Content::Discard: return next_discard(text_limit);
            case Content::Keep: break;
        }
        return next_keep(text_limit);
    }

    // Depth of open elements after the last event.
    std::size_t depth() const;

    // Size of a file source's buffer (0 over memory): the read block size at first, grown only
    // for a token that must be held whole and does not fit.
    std::size_t buffer_capacity() const;

private:
    std::expected<Event, std::string> next_keep(std::size_t text_limit);
    std::expected<Event, std::string> next_text(std::size_t text_limit);
    std::expected<Event, std::string> next_discard(std::size_t text_limit);

    struct Impl;
    explicit PullReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::xml
