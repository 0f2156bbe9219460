// Recognising a FloXML document among ".xml" files by its first element.

#include "core/parsers/flotherm_names.hpp"
#include "core/parsers/readers.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "core/support/xml_pull.hpp"

namespace korvane::parsers {

std::string local_name(std::string_view raw) {
    // ":" is ASCII and never part of an invalid sequence, so cutting before decoding gives
    // the same text as decoding first.
    std::size_t colon = raw.rfind(':');
    if (colon != std::string_view::npos) raw.remove_prefix(colon + 1);
    return text::lossy_utf8(raw);
}

// Detection must not fail a scan: any problem, from a missing file to broken markup before
// the first element, only means "not FloXML". Nothing after the first element is read, and
// nothing before it is kept: only the element's name is used, so a large file without markup
// (a log named ".xml") is scanned through the reader's fixed buffer.
bool has_flotherm_root(const std::string& path) {
    auto fd = open_read(path);
    if (!fd) return false;
    auto reader = xml::PullReader::over_file(std::move(*fd));
    for (;;) {
        auto ev = reader.next(xml::Content::Discard);
        if (!ev || ev->kind == xml::EventKind::Eof) return false;
        if (ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty) {
            std::string name = local_name(ev->name);
            return name == "xml_case" || name == "sm_xml_case";
        }
    }
}

}  // namespace korvane::parsers
