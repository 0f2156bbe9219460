#pragma once
// XML pull tokenizer. References arrive as events of their own and are never expanded; texts
// are trimmed of XML white space and not delivered when empty; end tags must match; comments
// are not validated; a UTF-8 byte-order mark is skipped. Names and values are raw bytes.
//
// Two sources: a file streamed through a fixed buffer (memory bounded by the largest single
// token, not by the file), and text in memory. Event views stay valid until the next call to
// next(); no allocation happens per event in the common case.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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
    std::string_view name;     // element name (Start, Empty, End) or reference name (Reference)
    std::string_view content;  // Text / CData / Comment / Decl / PI / DocType body; for Start and
                               // Empty the raw attribute area after the name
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
    bool seen_before(std::string_view key);

    std::string_view area_;
    std::size_t pos_ = 0;
    bool missing_space_ = false;  // the last value was followed directly by another byte
    // Keys already delivered, for the repeat check: a few inline (no allocation for ordinary
    // tags), the rest hashed so that a tag with a huge number of attributes stays linear.
    static constexpr std::size_t kInlineKeys = 16;
    std::string_view inline_seen_[kInlineKeys];
    std::size_t inline_count_ = 0;
    std::unordered_set<std::string_view> more_seen_;
};

class PullReader {
public:
    static constexpr std::size_t kFileBuffer = 8192;

    // Streams an open file; read failures are reader errors. `block` is the size of the
    // buffer's reads (tests use tiny blocks to put every token across a boundary); the
    // buffer grows only when a single token does not fit.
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
    std::expected<Event, std::string> next();

    // Depth of open elements after the last event.
    std::size_t depth() const;

private:
    struct Impl;
    explicit PullReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::xml
