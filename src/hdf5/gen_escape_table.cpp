// Build-time generator of the table that quoted strings consult: the code points that are
// written as \u{...} because they are not printable (general categories Cc, Cf, Cs, Co, Cn,
// Zl, Zp, Zs, the space excepted) or extend a grapheme (Grapheme_Extend), taken from ICU.
//
// A worker starts for every call that meets an HDF5 file, and loading ICU's shared libraries
// costs more than the rest of its start-up together, so it carries this table instead of
// linking ICU.

#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>

namespace {

bool escaped(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        case U_SPACE_SEPARATOR:
            return c != 0x20;
        default:
            return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Generated from ICU %s by gen_escape_table.cpp; do not edit.\n", U_ICU_VERSION);
    std::fprintf(out, "// Inclusive ranges of code points that quoted strings escape, ascending.\n");
    UChar32 start = -1;
    int ranges = 0;
    for (UChar32 c = 0; c <= 0x110000; ++c) {
        bool e = c <= 0x10FFFF && escaped(c);
        if (e && start < 0) start = c;
        if (!e && start >= 0) {
            std::fprintf(out, "{0x%X, 0x%X},\n", static_cast<unsigned>(start), static_cast<unsigned>(c - 1));
            start = -1;
            ++ranges;
        }
    }
    if (std::fclose(out) != 0 || ranges == 0) return 1;
    return 0;
}
