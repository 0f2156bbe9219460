/*
 * Renders an operating-system error number as text followed by its number, and renders a
 * KorvaneError as its text behind a prefix naming its kind.
 */
#include "core/error.hpp"

#include <cstring>

namespace korvane {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return std::string(s) + " (os error " + std::to_string(err) + ")";
}

KorvaneError KorvaneError::io_errno(int err) { return {Kind::Io, os_error_text(err)}; }

std::string KorvaneError::message() const {
    switch (kind) {
        case Kind::UnsupportedFormat: return "unsupported file format for " + text;
        case Kind::Io: return "io error: " + text;
        case Kind::Zip: return "zip error: " + text;
        case Kind::Xml: return "xml error: " + text;
        case Kind::Json: return "json error: " + text;
        // A Message error, such as interrupted_error(), shows its text with no prefix.
        case Kind::Message: return text;
        case Kind::Hdf5: return "hdf5 error: " + text;
    }
    // Reached only when kind holds a value outside the enumerators; the bare text is returned.
    return text;
}

}  // namespace korvane
