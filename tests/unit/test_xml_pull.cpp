/*
 * Exercises the XML pull reader and its attribute scanner by turning every event into a short line
 * and comparing whole streams. drain pulls events until Eof or an error, joins partial Text pieces
 * into one line, and records the reader's depth, buffer capacity and piece count. The same
 * documents are read from memory and from temporary files in many block sizes and every content
 * mode; as_in derives each mode's expected stream from the Keep stream read from memory. The
 * attribute tests feed tag areas straight to Attributes, and the last test covers local_name from
 * the parsers namespace.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/parsers/flotherm_names.hpp"
#include "core/support/text.hpp"
#include "core/support/xml_pull.hpp"

using namespace korvane;
using namespace korvane::xml;

namespace {

// One event as a short line: kind, then name and content where the kind has them.
std::string show(const Event& ev) {
    // Start and Empty lines put the content after a '|', so a mode that discards content can be
    // compared by cutting at that bar. End and Reference lines show only the name.
    switch (ev.kind) {
        case EventKind::Start: return "S " + std::string(ev.name) + "|" + std::string(ev.content);
        case EventKind::Empty: return "M " + std::string(ev.name) + "|" + std::string(ev.content);
        case EventKind::End: return "E " + std::string(ev.name);
        case EventKind::Text: return "T " + std::string(ev.content);
        case EventKind::CData: return "C " + std::string(ev.content);
        case EventKind::Comment: return "! " + std::string(ev.content);
        case EventKind::Decl: return "D " + std::string(ev.content);
        case EventKind::PI: return "P " + std::string(ev.content);
        case EventKind::DocType: return "Y " + std::string(ev.content);
        case EventKind::Reference: return "R " + std::string(ev.name);
        case EventKind::Eof: return "EOF";
    }
    // Reached only if kind holds a value outside the listed enumerators.
    return "?";
}

// What a caller asks of every event.
struct Mode {
    const char* name;
    Content content;
    // Passed as the second argument of every next call in drain.
    std::size_t text_limit;
};
// The largest size_t, so no text is ever long enough to be split by this limit.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
// The default mode of drain. Its stream from memory is the reference from which as_in derives
// every other mode's stream.
constexpr Mode kKeep{"keep", Content::Keep, kNoLimit};
// Limit 0: a text that fills the buffer arrives in pieces.
constexpr Mode kModes[] = {kKeep,
                           {"keep, texts in pieces", Content::Keep, 0},
                           {"text", Content::Text, kNoLimit},
                           {"text, texts in pieces", Content::Text, 0},
                           {"discard", Content::Discard, kNoLimit}};

// What the reader was like when its stream ended.
struct Ending {
    // Open elements at Eof; this stays 0 when the stream ends in an error.
    std::size_t depth = 0;
    // buffer_capacity at the end, recorded on both Eof and an error.
    std::size_t capacity = 0;
    std::size_t pieces = 0;  // Text events marked partial
};

// The whole event stream; an error ends it as "ERROR <message>". The pieces of a long text are
// joined into one "T" line, trimmed as a whole text is.
std::vector<std::string> drain(PullReader r, Mode mode = kKeep, Ending* ending = nullptr) {
    std::vector<std::string> out;
    // Collects the content of partial Text events until the non-partial Text that completes them
    // arrives.
    std::string pieces;
    Ending seen;
    for (;;) {
        auto ev = r.next(mode.content, mode.text_limit);
        if (!ev) {
            out.push_back("ERROR " + ev.error());
            seen.capacity = r.buffer_capacity();
            if (ending) *ending = seen;
            return out;
        }
        // Only Text may come in pieces. The pieces are joined untrimmed, since trimming applies to
        // the text as a whole.
        if (ev->partial) {
            EXPECT_EQ(ev->kind, EventKind::Text);
            pieces += ev->content;
            ++seen.pieces;
            continue;
        }
        // The event after the pieces is the text's last piece. It is appended and the whole is
        // trimmed with trim_xml; for example, pieces ' ab' and 'c \n' give the line 'T abc'.
        if (!pieces.empty()) {
            EXPECT_EQ(ev->kind, EventKind::Text);
            pieces += ev->content;
            out.push_back("T " + std::string(text::trim_xml(pieces)));
            pieces.clear();
            continue;
        }
        out.push_back(show(*ev));
        // Depth is recorded only here, at Eof.
        if (ev->kind == EventKind::Eof) {
            seen.depth = r.depth();
            seen.capacity = r.buffer_capacity();
            if (ending) *ending = seen;
            return out;
        }
    }
}

// A file in the test's temporary directory, removed afterwards.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& bytes) {
        // Uses TMPDIR when it is set, else /tmp. mkstemp replaces the six X's with a unique suffix
        // and opens the file.
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir ? dir : "/tmp") + "/korvane_xml_XXXXXX";
        int fd = mkstemp(path.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    }
    // Removes the file when the owning loop iteration or test ends.
    ~TempFile() { unlink(path.c_str()); }
    // Each call opens the file anew, so every block size and mode starts from byte 0 with a reader
    // of its own.
    PullReader reader(std::size_t block) const { return PullReader::over_file(*open_read(path), block); }
};

// Every source must give the same stream: memory, and a file read in blocks so small that
// each token crosses a buffer boundary somewhere, up to the normal buffer size.
constexpr std::size_t kBlocks[] = {1, 2, 3, 5, 7, 16, 64, 100, PullReader::kFileBuffer};

// One document with its expected lines, shared by the stream table and the long-token table.
struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> events;  // the last one is "EOF" or "ERROR ..." (compared as a prefix)
};

// Compares streams, allowing an expected error to be given by the start of its message.
void expect_stream(const std::vector<std::string>& got, const std::vector<std::string>& want, const Case& c,
                   const std::string& source) {
    // Lengths are compared first, so a stream that ends early or late is reported with its last
    // line before any per-line check.
    ASSERT_EQ(got.size(), want.size()) << c.name << " (" << source << ")\n  got last: " << got.back();
    for (std::size_t i = 0; i < want.size(); ++i) {
        // An expected error line need only be a prefix of the actual one, so a case may omit the
        // byte offset or the detail after it.
        if (want[i].starts_with("ERROR "))
            EXPECT_TRUE(got[i].starts_with(want[i])) << c.name << " (" << source << "): " << got[i];
        else
            EXPECT_EQ(got[i], want[i]) << c.name << " (" << source << ")";
    }
}

// Built once in a function-local static and returned by reference, so both stream tests share one
// copy.
const std::vector<Case>& stream_cases() {
    static const std::vector<Case> cases = {
        {"references split text and are never expanded",
         "<a>A &amp; B&#x41;C &lt;</a>",
         {"S a|", "T A", "R amp", "T B", "R #x41", "T C", "R lt", "E a", "EOF"}},
        {"texts are trimmed of XML white space; blank texts vanish",
         "<a>\r\n\t x  y \n<b> \t\r\n</b></a>",
         {"S a|", "T x  y", "S b|", "E b", "E a", "EOF"}},
        {"text outside elements and a stray '>' are text",
         "lead<a>1 > 0</a>tail",
         {"T lead", "S a|", "T 1 > 0", "E a", "T tail", "EOF"}},
        {"CDATA is raw, ']]' inside it is content",
         "<a><![CDATA[x<y>&z]]w]]]></a>",
         {"S a|", "C x<y>&z]]w]", "E a", "EOF"}},
        {"comments are not validated",
         "<!-- a -- b ---><a/><!---->",
         {"!  a -- b -", "M a|", "! ", "EOF"}},
        {"declaration, processing instruction and DOCTYPE with an internal subset",
         "<?xml version=\"1.0\"?><?xml-stylesheet href=\"s\"?>"
         "<!DOCTYPE a [ <!ENTITY e \"x>]y\"> <!-- ]> --> <?p ]>?> ]><a/>",
         {"D xml version=\"1.0\"", "P xml-stylesheet href=\"s\"",
          "Y a [ <!ENTITY e \"x>]y\"> <!-- ]> --> <?p ]>?> ]", "M a|", "EOF"}},
        {"a UTF-8 byte-order mark is skipped at the start only",
         "\xEF\xBB\xBF<a>\xEF\xBB\xBF</a>",
         {"S a|", "T \xEF\xBB\xBF", "E a", "EOF"}},
        {"quoted attribute values may hold '<', '>', '/' and the other quote",
         "<a x=\"1>2\" y='<\"/'>t</a><b z=\"/\"/>",
         {"S a| x=\"1>2\" y='<\"/'", "T t", "E a", "M b| z=\"/\"", "EOF"}},
        {"end tags may carry trailing white space; names are raw bytes",
         "<m:a><b\xC3\xA9\n/></m:a \t\r\n>",
         {"S m:a|", "M b\xC3\xA9|\n", "E m:a", "EOF"}},
        {"elements left open at the end of input end the stream normally",
         "<a><b>text",
         {"S a|", "S b|", "T text", "EOF"}},
        {"empty input", "", {"EOF"}},
        {"only a byte-order mark and white space", "\xEF\xBB\xBF \n", {"EOF"}},
        {"mismatched end tag", "<a><b></a></b>", {"S a|", "S b|", "ERROR mismatched end tag at byte 6: expected </b>, found </a>"}},
        {"white space before the end-tag name is no match", "<a></ a>", {"S a|", "ERROR mismatched end tag"}},
        {"unmatched end tag", "<a/></a>", {"M a|", "ERROR unmatched end tag </a> at byte 4"}},
        {"lone '&' before '<'", "<a>x & y</a>", {"S a|", "T x", "ERROR '&' at byte 5 begins no reference"}},
        {"'&' before another '&'", "<a>&amp &lt;</a>", {"S a|", "ERROR '&' at byte 3 begins no reference"}},
        {"'&' at the end of input", "<a>x &amp", {"S a|", "T x", "ERROR '&' at byte 5 begins no reference"}},
        {"end of input inside a start tag", "<a x='>", {"ERROR unexpected end of input inside a start tag begun at byte 0"}},
        {"end of input inside an end tag", "<a></a", {"S a|", "ERROR unexpected end of input inside an end tag"}},
        {"end of input inside a comment", "<a/><!-- -", {"M a|", "ERROR unexpected end of input inside a comment begun at byte 4"}},
        {"end of input inside CDATA", "<![CDATA[x]]", {"ERROR unexpected end of input inside a CDATA section"}},
        {"end of input inside a processing instruction", "<?xml ?", {"ERROR unexpected end of input inside a processing instruction"}},
        {"end of input inside a DOCTYPE", "<!DOCTYPE a [ ]", {"ERROR unexpected end of input inside a DOCTYPE"}},
        {"a lone '<' at the end", "<a/><", {"M a|", "ERROR unexpected end of input after '<'"}},
        {"no element name", "< a>", {"ERROR malformed tag at byte 0: no element name"}},
        {"unknown markup", "<!ELEMENT a ANY>", {"ERROR unknown markup '<!' at byte 0"}},
    };
    return cases;
}

// Each case is read from memory, then from one temporary file with every block size in kBlocks;
// block 1 makes every token cross a buffer boundary.
TEST(XmlPull, EventStreamsFromEverySource) {
    for (const auto& c : stream_cases()) {
        expect_stream(drain(PullReader::over_memory(c.doc)), c.events, c, "memory");
        TempFile f(c.doc);
        for (std::size_t block : kBlocks)
            expect_stream(drain(f.reader(block)), c.events, c, "file, block " + std::to_string(block));
    }
}

// The stream a mode gives, derived from the whole stream: what the mode discards is empty.
std::string as_in(const Mode& mode, const std::string& line) {
    // Keep mode, Eof, errors and End lines pass unchanged; an End line carries only a name, which
    // no mode discards.
    if (mode.content == Content::Keep || line == "EOF" || line.starts_with("ERROR ") || line.starts_with("E "))
        return line;
    // Only Text or Discard mode reaches here: Text keeps the text, Discard empties it to 'T '.
    if (line.starts_with("T ")) return mode.content == Content::Text ? line : "T ";
    // Keeps the name up to and including the bar; for example, 'S a| x="1"' becomes 'S a|'.
    if (line.starts_with("S ") || line.starts_with("M ")) return line.substr(0, line.find('|') + 1);
    // Keeps the kind letter and the space; for example, 'R amp' becomes 'R '.
    return line.substr(0, 2);  // CDATA, comment, declaration, PI, DOCTYPE, reference
}

std::string rep(std::size_t n, char c) { return std::string(n, c); }

// Tokens longer than the smallest buffer that is not grown for them (and a few longer than the
// normal one), ending well and badly: scanned without being held, they must end where a held
// token ends and fail with the same message at the same byte.
std::vector<Case> long_token_cases() {
    // kFileBuffer + 1800 bytes, longer than the normal buffer as well as every smaller one.
    const std::string big(PullReader::kFileBuffer + 1800, 'x');
    // A 100-byte element name for the long start and end tags.
    const std::string n100 = rep(100, 'n');
    // Most cases give only their expected ending. The full stream is taken from a Keep read from
    // memory in the test that uses them.
    return {
        {"long texts around a reference", "<a>" + rep(200, 'x') + " &amp; " + rep(150, 'y') + " \n</a>", {"EOF"}},
        {"a text longer than the normal buffer", "<a>\n  " + big + "\t\n</a>", {"EOF"}},
        {"a file of text only", rep(90, ' ') + rep(300, 'l') + "\n" + rep(90, ' '), {"EOF"}},
        {"long white space between elements", "<a>" + rep(300, ' ') + "<b/>" + rep(300, '\n') + "</a>", {"EOF"}},
        {"a long comment ending in dashes", "<!-- " + rep(150, '-') + "><a/><!--" + big + "-->", {"EOF"}},
        {"a long CDATA section with ']]' inside", "<a><![CDATA[" + rep(100, ']') + "x]]" + rep(90, 'c') + "]]]></a>",
         {"EOF"}},
        {"long declarations and processing instructions",
         "<?xml " + rep(100, 'v') + "?" + "?><?xml\t" + rep(80, 'w') + "?><?xmlx " + rep(80, 'p') + "?><?p" + big +
             "?><a/>",
         {"EOF"}},
        {"a long DOCTYPE whose subset holds quotes, comments and PIs",
         "<!DOCTYPE a [ <!ENTITY e \"" + rep(70, '>') + "]\"> <!-- " + rep(80, ']') + "> --> <?p " + rep(80, '>') +
             "?> '" + rep(70, '[') + "' ]" + rep(90, ' ') + "><a/>",
         {"EOF"}},
        {"long start tags, empty or not",
         "<a x=\"" + rep(100, '>') + "\" y='/'/><b" + rep(100, ' ') + "z='" + rep(80, '"') + "'/ ><c k=\"/\"" +
             rep(70, ' ') + "/></b>",
         {"EOF"}},
        {"a long element name and a long end tag", "<" + n100 + " k=\"" + rep(80, 'v') + "\">t</" + n100 + rep(90, ' ') +
             "></" + n100 + ">",
         {"ERROR unmatched end tag"}},
        {"an end tag padded with white space", "<a>x</a" + rep(200, ' ') + "\n>", {"EOF"}},
        {"a long reference", "<a>&" + rep(120, 'r') + ";&#" + rep(70, '1') + ";</a>", {"EOF"}},
        {"a long mismatched end tag", "<a></" + rep(100, 'b') + ">", {"S a|", "ERROR mismatched end tag at byte 3"}},
        {"a mismatched end tag whose name goes on after white space", "<a></a" + rep(100, ' ') + "x>",
         {"S a|", "ERROR mismatched end tag"}},
        {"a mismatched end tag of 64 bytes then white space", "<a></" + rep(64, 'b') + rep(80, ' ') + ">",
         {"S a|", "ERROR mismatched end tag"}},
        {"a mismatched end tag cut inside a character", "<a></" + rep(63, 'b') + "\xC3\xA9" + rep(50, 'c') + ">",
         {"S a|", "ERROR mismatched end tag"}},
        {"an end tag longer than the open name", "<a></" + rep(70, 'a') + ">", {"S a|", "ERROR mismatched end tag"}},
        {"a long unmatched end tag", "</" + rep(100, 'z') + ">", {"ERROR unmatched end tag"}},
        {"a lone '&' after a long text", "<a>" + rep(100, 'x') + " & " + rep(100, 'y') + "</a>",
         {"S a|", "T", "ERROR '&' at byte 104 begins no reference"}},
        {"a long '&' run ended by '<'", "<a>&" + rep(100, 'x') + "</a>", {"S a|", "ERROR '&' at byte 3"}},
        {"a long '&' run ended by the input", "<a>&" + rep(100, 'x'), {"S a|", "ERROR '&' at byte 3"}},
        {"end of input in a long comment", "<!--" + rep(100, '-'), {"ERROR unexpected end of input inside a comment"}},
        {"end of input in a long CDATA section", "<![CDATA[" + rep(100, ']'),
         {"ERROR unexpected end of input inside a CDATA section"}},
        {"end of input in a long processing instruction", "<?p" + rep(100, '?'),
         {"ERROR unexpected end of input inside a processing instruction"}},
        {"end of input in a long DOCTYPE", "<!DOCTYPE a [ <!--" + rep(100, '-'),
         {"ERROR unexpected end of input inside a DOCTYPE"}},
        {"end of input in a quoted DOCTYPE literal", "<!DOCTYPE a '" + rep(100, '>'),
         {"ERROR unexpected end of input inside a DOCTYPE"}},
        {"end of input in a long start tag", "<a>" + rep(10, ' ') + "<b" + rep(100, ' '),
         {"S a|", "ERROR unexpected end of input inside a start tag begun at byte 13"}},
        {"end of input in a quoted value of a long start tag", "<b x='" + rep(100, '>'),
         {"ERROR unexpected end of input inside a start tag begun at byte 0"}},
        {"end of input in a long end tag", "<a></a" + rep(100, ' '),
         {"S a|", "ERROR unexpected end of input inside an end tag begun at byte 3"}},
    };
}

// Every mode gives the same events in the same order, ending the same way, from memory and
// from files read in blocks of every size; only what the mode discards arrives empty.
TEST(XmlPull, ContentModesGiveTheSameEvents) {
    // The long-token cases join the stream cases. Here only their leading lines and endings are
    // checked against the table.
    std::vector<Case> cases = stream_cases();
    for (auto& c : long_token_cases()) cases.push_back(std::move(c));
    for (const auto& c : cases) {
        // The reference stream: each mode's expectation is derived from it line by line.
        const auto whole = drain(PullReader::over_memory(c.doc));
        ASSERT_FALSE(whole.empty());
        // the case ends as it is meant to
        const std::string& want_end = c.events.back();
        EXPECT_TRUE(whole.back().starts_with(want_end)) << c.name << ": " << whole.back();
        // Expected lines before the last are prefixes of the actual ones; for example, 'T' matches
        // the trimmed line of a 200-byte text.
        if (c.events.size() > 1) {
            ASSERT_GE(whole.size(), c.events.size()) << c.name;
            for (std::size_t i = 0; i + 1 < c.events.size(); ++i)
                EXPECT_TRUE(whole[i].starts_with(c.events[i])) << c.name << ": " << whole[i];
        }
        // One file per case, reopened for every mode and block size.
        TempFile f(c.doc);
        for (const Mode& mode : kModes) {
            std::vector<std::string> want;
            for (const auto& line : whole) want.push_back(as_in(mode, line));
            // The memory read with this mode must give the same derived stream, with no buffer
            // boundary involved.
            EXPECT_EQ(drain(PullReader::over_memory(c.doc), mode), want) << c.name << " (memory, " << mode.name << ")";
            for (std::size_t block : kBlocks) {
                Ending ending;
                EXPECT_EQ(drain(f.reader(block), mode, &ending), want)
                    << c.name << " (file, block " << block << ", " << mode.name << ")";
                // Nothing is held in discard mode but element names (one case has a long one): a
                // buffer grows only until it holds the smallest size that tells tokens apart.
                if (mode.content == Content::Discard && !std::string_view(c.name).starts_with("a long element name")) {
                    // The bound is the larger of the block size and 2 * kMinBuffer - 1. With block
                    // 1 the buffer stays below twice kMinBuffer; with larger blocks it never
                    // exceeds the block.
                    EXPECT_LE(ending.capacity, std::max(block, 2 * PullReader::kMinBuffer - 1))
                        << c.name << ", block " << block;
                }
                // With limit 0 and blocks of at most 16 bytes, the 200-byte and 150-byte texts of
                // the first long case must fill the buffer, so at least two partial pieces arrive.
                if (mode.text_limit == 0 && block <= 16 && std::string_view(c.name).starts_with("long texts")) {
                    EXPECT_GE(ending.pieces, 2u) << c.name << ", block " << block;
                }
            }
        }
    }
}

// Tokens of many MiB from a file: not held in discard mode, and a kept text held only up to the
// limit, the rest arriving in pieces.
TEST(XmlPull, HugeTokensAreScannedInTheFixedBuffer) {
    // kHuge is 64 MiB and kLarge 4 MiB, far more than the buffer this test lets the reader hold.
    constexpr std::size_t kMiB = std::size_t(1) << 20;
    constexpr std::size_t kHuge = 64 * kMiB, kLarge = 4 * kMiB;
    // The file starts empty; its content is appended through a raw descriptor in 1 MiB chunks, so
    // the test never holds the whole document in memory.
    TempFile f("");
    {
        int fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto put = [&](std::string_view s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); };
        auto fill = [&](std::size_t n, char c) {
            const std::string chunk(kMiB, c);
            // Writes n bytes of c with the last chunk cut to what remains; for example, 4 MiB
            // takes four full chunks.
            for (; n > 0; n -= std::min(n, kMiB)) put(std::string_view(chunk).substr(0, std::min(n, kMiB)));
        };
        // One long token of each kind in order: a PI, a DOCTYPE with a 4 MiB subset, a start tag
        // with a 4 MiB quoted value, a 64 MiB text, a 4 MiB reference, a 64 MiB comment, a 4 MiB
        // CDATA section, and an end tag padded with 4 MiB of spaces.
        put("<?p ");
        fill(kLarge, 'p');
        put("?><!DOCTYPE a [");
        fill(kLarge, ' ');
        put("]><a k='");
        fill(kLarge, '>');
        put("'>x");
        fill(kHuge, 't');
        put("&");
        fill(kLarge, 'r');
        put(";<!--");
        fill(kHuge, '-');
        put("--><![CDATA[");
        fill(kLarge, ']');
        put("]]></a");
        fill(kLarge, ' ');
        put(">");
        ::close(fd);
    }
    Ending ending;
    // Discard mode with no text limit: every content is empty, and the buffer must stay at
    // kFileBuffer, the block size it was given.
    auto events = drain(f.reader(PullReader::kFileBuffer), {"discard", Content::Discard, kNoLimit}, &ending);
    // The text begins with 'x', so it is not blank and still gives a line, emptied to 'T ' by
    // Discard.
    EXPECT_EQ(events, (std::vector<std::string>{"P ", "Y ", "S a|", "T ", "R ", "! ", "C ", "E a", "EOF"}));
    EXPECT_EQ(ending.capacity, PullReader::kFileBuffer);

    // The text kept, with a limit of 1 MiB: the other tokens are discarded.
    PullReader r = f.reader(PullReader::kFileBuffer);
    std::size_t text_bytes = 0, pieces = 0;
    // Text mode with a 1 MiB limit: only Text keeps content, and the huge text must come in
    // pieces.
    for (auto ev = r.next(Content::Text, kMiB); ev && ev->kind != EventKind::Eof; ev = r.next(Content::Text, kMiB)) {
        if (ev->kind != EventKind::Text) continue;
        text_bytes += ev->content.size();
        if (ev->partial) ++pieces;
    }
    // The text is 'x' followed by 64 MiB of 't', so kHuge + 1 bytes arrive across the pieces and
    // the final Text.
    EXPECT_EQ(text_bytes, kHuge + 1);
    // At least 32 pieces for 64 MiB at a 1 MiB limit, so the text cannot have come in a few large
    // pieces.
    EXPECT_GE(pieces, kHuge / kMiB / 2);
    // The buffer held no more than the limit, though the text was 64 times larger.
    EXPECT_LE(r.buffer_capacity(), kMiB);
}

TEST(XmlPull, DepthCountsOpenElements) {
    PullReader r = PullReader::over_memory("<a><b/><c>");
    std::vector<std::size_t> depths;
    // Depth is read after each event: 1 after <a>, still 1 after the self-closing <b/>, and 2
    // after <c>. With no end tags it stays 2 at Eof.
    for (auto ev = r.next(); ev && ev->kind != EventKind::Eof; ev = r.next()) depths.push_back(r.depth());
    EXPECT_EQ(depths, (std::vector<std::size_t>{1, 1, 2}));
    EXPECT_EQ(r.depth(), 2u);
}

TEST(XmlPull, AfterTheEndTheAnswerRepeats) {
    PullReader ok = PullReader::over_memory("<a/>");
    ASSERT_TRUE(ok.next());
    // Once Eof is given, every later call gives Eof again; likewise, a later call after an error
    // repeats the same message.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ok.next()->kind, EventKind::Eof);
    PullReader bad = PullReader::over_memory("</a>");
    auto first = bad.next();
    ASSERT_FALSE(first);
    EXPECT_EQ(bad.next().error(), first.error());
}

TEST(XmlPull, ReadFailureIsAReaderError) {
    auto dir = open_read("/");
    ASSERT_TRUE(dir);
    // Opening '/' succeeds, but reading it as a file fails, and the reader reports that with the
    // system's message.
    auto ev = PullReader::over_file(std::move(*dir)).next();
    ASSERT_FALSE(ev);
    EXPECT_TRUE(ev.error().starts_with("read failed: Is a directory")) << ev.error();
}

// Large documents: every kind of token, some far longer than the buffer, put at every offset
// against the 8,192-byte boundary.
TEST(XmlPull, LargeDocumentsGiveIdenticalStreams) {
    // The document starts with the three-byte byte-order mark and a declaration, then 400
    // elements. Each element has quoted attributes, a reference, a comment with a varying run of
    // dashes, a CDATA section, and an end tag padded before its '>'.
    std::string doc = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<xml_case>\n";
    for (int i = 0; i < 400; ++i) {
        std::string n = std::to_string(i);
        doc += "  <cuboid id=\"" + n + "\" note='a>b'>\n    <name>Block " + n + " &amp; part</name>\n";
        doc += "    <!-- " + std::string(std::size_t(i % 37), '-') + " -->\n    <![CDATA[" + n + "]]]>\n";
        doc += "    <size x=\"" + std::string(std::size_t(i * 7 % 101), 'x') + "\"/>\n  </cuboid >\n";
        // At i of 50, 150, 250 and 350, a 20,000-byte text and a 9,000-byte comment are added.
        if (i % 100 == 50) doc += "<long>" + std::string(20000, 'L') + "</long><!--" + std::string(9000, 'c') + "-->";
    }
    doc += "</xml_case>\n";
    // Over four buffers long, so every block size crosses several boundaries.
    ASSERT_GT(doc.size(), 4 * PullReader::kFileBuffer);

    auto want = drain(PullReader::over_memory(doc));
    ASSERT_EQ(want.back(), "EOF");
    // At least ten lines per element, so the loop is known to have produced events.
    ASSERT_GT(want.size(), 400u * 10);
    TempFile f(doc);
    for (std::size_t block : {std::size_t(1), std::size_t(7), std::size_t(4096), PullReader::kFileBuffer,
                              std::size_t(65536)})
        EXPECT_EQ(drain(f.reader(block)), want) << "block " << block;
    // The same document shifted byte by byte moves each token across the boundary.
    for (std::size_t shift = 1; shift <= 64; ++shift) {
        // Drops the three byte-order-mark bytes and puts 1 to 64 spaces first. That leading white
        // space is a blank text, which vanishes, so the expected stream stays the same.
        std::string moved = std::string(shift, ' ') + doc.substr(3);
        TempFile g(moved);
        auto got = drain(g.reader(PullReader::kFileBuffer));
        EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end())) << "shift " << shift;
    }
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> attributes_of(std::string_view area) {
    // Turns each result into 'key=value' or 'ERROR message'. Values are shown raw, without their
    // quotes and with references as written.
    std::vector<std::string> out;
    Attributes attrs(area);
    // next gives nothing once the area is exhausted, otherwise a pair or an error, and scanning
    // goes on after an error.
    while (auto a = attrs.next()) {
        if (*a) out.push_back(std::string((*a)->key) + "=" + std::string((*a)->value));
        else out.push_back("ERROR " + a->error());
    }
    return out;
}

// An error covers only the faulty attribute; for example, in ' a b="1"' the name a without '=' is
// reported and b still arrives as b=1. Keys compare by exact bytes, so A, a and m:a are distinct.
TEST(XmlPullAttributes, MalformedAndRepeatedAreErrorsAndLaterOnesStillArrive) {
    struct AttrCase {
        std::string area;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {" \n ", {}},
        {" a=\"1\" b='2'", {"a=1", "b=2"}},
        {" a = \"x &amp; y\" \tb=''", {"a=x &amp; y", "b="}},
        {" a='\"' b=\"'\"", {"a=\"", "b='"}},
        {" a=\"1\" a=\"2\" b=\"3\" a='4'",
         {"a=1", "ERROR repeated attribute 'a'", "b=3", "ERROR repeated attribute 'a'"}},
        {" a b=\"1\"", {"ERROR attribute 'a' has no value", "b=1"}},
        {" a=", {"ERROR attribute 'a' has no value"}},
        {" a=1 b=\"2\"", {"ERROR value of attribute 'a' is not in quotes", "b=2"}},
        {" =\"1\" b=\"2\"", {"ERROR attribute value without a name", "b=2"}},
        {" \"1\" b=\"2\"", {"ERROR attribute value without a name", "b=2"}},
        {" a=\"1\"b=\"2\"", {"a=1", "ERROR missing white space before attribute 'b'", "b=2"}},
        {" a=\"1", {"ERROR value of attribute 'a' has no closing quote"}},
        {" A=\"1\" a=\"2\" m:a=\"3\"", {"A=1", "a=2", "m:a=3"}},
    };
    // The area is printed in brackets so that white space at either end shows in a failure.
    for (const auto& c : cases) EXPECT_EQ(attributes_of(c.area), c.want) << "[" << c.area << "]";
}

TEST(XmlPullAttributes, RepeatsAreFoundAmongManyKeys) {
    std::string area;
    for (int i = 0; i < 200; ++i) area += " k" + std::to_string(i) + "=\"v\"";
    area += " k3=\"again\" k150=\"again\" k200=\"new\"";
    auto got = attributes_of(area);
    // 200 distinct keys plus three more: repeats of k3 and k150 give errors at positions 200 and
    // 201, and k200 is new and arrives at 202.
    ASSERT_EQ(got.size(), 203u);
    EXPECT_EQ(got[199], "k199=v");
    EXPECT_EQ(got[200], "ERROR repeated attribute 'k3'");
    EXPECT_EQ(got[201], "ERROR repeated attribute 'k150'");
    EXPECT_EQ(got[202], "k200=new");
}

// An area holding each key once per entry, with values of their own or empty ones, and what
// attributes_of gives for it: the first of each key, then a repeat error for every later one.
struct KeyedArea {
    std::string area;
    std::vector<std::string> want;
};

// seen.insert(...).second is true only for a key's first use, which picks between the key=value
// line and the repeat error. Each value is the entry's index, or empty when values is false.
KeyedArea keyed_area(const std::vector<std::string>& keys, bool values = true) {
    KeyedArea r;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::string value = values ? std::to_string(i) : "";
        r.area += " " + keys[i] + "='" + value + "'";
        r.want.push_back(seen.insert(keys[i]).second ? keys[i] + "=" + value : "ERROR repeated attribute '" + keys[i] + "'");
    }
    return r;
}

TEST(XmlPullAttributes, RepeatsAmongVeryManyKeysAndNoneAmongDistinctOnes) {
    // Keys that are prefixes of others, and so many that distinct keys share hash bits.
    std::vector<std::string> numbered;
    for (int i = 0; i < 100000; ++i) numbered.push_back("k" + std::to_string(i));
    // 'k', 'k100000', 'k1000000' and 'K12345' are new keys, the last differing from a numbered key
    // only in case. k0, k9, k99, k99999 and k12345 are repeats.
    for (const char* k : {"k", "k0", "k9", "k99", "k99999", "k100000", "k1000000", "k12345", "K12345"}) numbered.push_back(k);
    // Inserted at index 50, after k0..k49: k3 and k49 repeat earlier keys, while this k50 comes
    // first, so the numbered k50 after it becomes the repeat.
    numbered.insert(numbered.begin() + 50, {"k3", "k49", "k50"});
    KeyedArea c = keyed_area(numbered);
    // A key is the same however it is spaced and quoted.
    c.area += " k7 =\"a\" \tk8\n=\n'b' q ='c' q2='d' q=\"e\"";
    for (const char* more : {"ERROR repeated attribute 'k7'", "ERROR repeated attribute 'k8'", "q=c", "q2=d",
                             "ERROR repeated attribute 'q'"})
        c.want.push_back(more);
    EXPECT_EQ(attributes_of(c.area), c.want);
    // So dense that the keys outnumber what a table of the area's size holds.
    std::vector<std::string> dense;
    // All 676 two-letter keys with empty values, then five more: aa, zz and mm are repeats, while
    // z and zzz are new.
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b) dense.push_back(std::string{a, b});
    for (const char* k : {"aa", "zz", "z", "zzz", "mm"}) dense.push_back(k);
    KeyedArea d = keyed_area(dense, false);
    EXPECT_EQ(attributes_of(d.area), d.want);
}

TEST(XmlPullAttributes, ComeFromTheTagsArea) {
    PullReader r = PullReader::over_memory("<p param=\"w\" value='2' value=\"3\"/>");
    auto ev = r.next();
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->kind, EventKind::Empty);
    // The content of an Empty event is the attribute area after the name, and Attributes reads it
    // as it stands, repeat included.
    EXPECT_EQ(attributes_of(ev->content), (std::vector<std::string>{"param=w", "value=2", "ERROR repeated attribute 'value'"}));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(FlothermLocalName, DropsThePrefixAndDecodesLossily) {
    using korvane::parsers::local_name;
    // local_name keeps what follows the last ':' and replaces ill-formed bytes lossily; ill-formed
    // bytes in the dropped prefix never reach the output.
    struct {
        std::string raw, want;
    } cases[] = {
        {"a:b:c", "c"},
        {"abc", "abc"},
        {"abc:", ""},
        {":x", "x"},
        {"", ""},
        {"ns:xml_case", "xml_case"},
        {"p:\xC3\xA9t\xE9", "\xC3\xA9t\xEF\xBF\xBD"},  // é kept, a lone 0xE9 replaced
        {"\xFF:ok", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(local_name(c.raw), c.want) << c.raw;
}
