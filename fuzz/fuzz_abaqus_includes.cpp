// An Abaqus deck with the files it includes. The input is the deck, followed by any number of
// files, each introduced by a line "@@ NAME" (a line feed, "@@ ", the name, a line feed):
//
//   *Include, input=mesh.inc\n@@ mesh.inc\n*Node\n1, 0\n@@ sub/loads.inc\n*Cload\n
//
// NAME is a relative path of at most kMaxDepth components of letters, digits, ".", "_" and
// "-" (no "." or ".." component); a file whose name breaks these rules is left out, and a later
// file of the same name replaces an earlier one. Every run writes its files into a fresh
// directory, the deck as "deck.inp", so that no file of an earlier run can be included.

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "fuzz_target.hpp"

namespace {

constexpr std::string_view kSeparator = "\n@@ ";
constexpr int kMaxDepth = 3;

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    int depth = 0;
    for (std::size_t start = 0;;) {
        std::size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || ++depth > kMaxDepth) return false;
        for (char c : part) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
            if (!ok) return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Writes `data` at `name` below `dir`, making its directories; false when that fails (a name
// that is already a file, or one whose directory is a file).
bool place(const std::string& dir, std::string_view name, std::string_view data) {
    for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
        std::string sub = dir + "/" + std::string(name.substr(0, slash));
        if (::mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return korvane::fuzz::write_file(dir + "/" + std::string(name), reinterpret_cast<const std::uint8_t*>(data.data()),
                                     data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    static const std::string dir = fuzz::private_dir() + "/run";
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (::mkdir(dir.c_str(), 0700) != 0) std::abort();

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t cut = input.find(kSeparator);
    std::string deck = dir + "/deck.inp";
    if (!place(dir, "deck.inp", input.substr(0, cut))) std::abort();
    while (cut != std::string_view::npos) {
        input.remove_prefix(cut + kSeparator.size());
        std::size_t eol = input.find('\n');
        std::string_view name = input.substr(0, eol);
        input.remove_prefix(eol == std::string_view::npos ? input.size() : eol + 1);
        cut = input.find(kSeparator);
        if (valid_name(name)) place(dir, name, input.substr(0, cut));
    }

    InspectOptions options;
    options.format = SimFormat::AbaqusInp;
    fuzz::check_result(inspect_path(deck, options));
    return 0;
}
