#pragma once
// Shared body of the fuzz targets: the input is written to a file of a fixed name in a private
// temporary directory (readers take paths, and some decide by the name: ".aedtz" selects the
// archive reading; an Abaqus deck's includes resolve beside it, so "deck.inp" includes itself),
// which the reader of one format then inspects; targets of several files or none use the
// pieces below on their own. Any result or error is fine; a crash, a sanitizer report or a
// hang is the finding.

#include <fcntl.h>
#include <unistd.h>

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/dispatch.hpp"
#include "core/summary/summary.hpp"
#include "core/support/text.hpp"

namespace korvane::fuzz {

// The directory of this process's files, $TMPDIR/korvane-fuzz-XXXXXX, removed with its
// contents at exit.
inline const std::string& private_dir() {
    static std::string dir;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvane-fuzz-XXXXXX";
        if (!mkdtemp(dir.data())) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
    }
    return dir;
}

inline const std::string& input_path(const char* name) {
    static const std::string path = private_dir() + "/" + name;
    return path;
}

// Writes the file anew; false when it cannot be made.
inline bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == size;
}

[[noreturn]] inline void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "korvane fuzz: %s: %.2000s\n", what, text.c_str());
    std::abort();
}

inline void check_json(const std::string& json) {
    static simdjson::dom::parser parser;
    if (!text::is_valid_utf8(json)) fail("JSON is not UTF-8", json);
    if (parser.parse(json).error() != simdjson::SUCCESS) fail("JSON does not parse", json);
}

// What the module hands to Python must be UTF-8 (a message) or well-formed JSON (both views).
inline void check_result(const Result<KorvaneResult>& result) {
    if (!result) {
        if (!text::is_valid_utf8(result.error().message())) fail("error message is not UTF-8", result.error().message());
        return;
    }
    check_json(to_json(*result));
    check_json(to_json(summarize_result(*result)));
}

inline int inspect_bytes(const std::uint8_t* data, std::size_t size, SimFormat format, const char* name) {
    const std::string& path = input_path(name);
    if (!write_file(path, data, size)) std::abort();
    InspectOptions options;
    options.format = format;
    check_result(inspect_path(path, options));
    return 0;
}

}  // namespace korvane::fuzz

#define KORVANE_FUZZ_TARGET(format, name)                                                      \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {        \
        return ::korvane::fuzz::inspect_bytes(data, size, ::korvane::SimFormat::format, name); \
    }
