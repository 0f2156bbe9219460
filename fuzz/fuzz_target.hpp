#pragma once
// Shared body of the fuzz targets: the input becomes an anonymous in-memory file (readers take
// paths), which the reader of one format then inspects. Any result or error is fine; a crash,
// a sanitizer report or a hang is the finding.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/dispatch.hpp"

namespace korvane::fuzz {

inline int inspect_bytes(const std::uint8_t* data, std::size_t size, SimFormat format) {
    int fd = memfd_create("korvane-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    InspectOptions options;
    options.format = format;
    (void)inspect_path("/proc/self/fd/" + std::to_string(fd), options);
    close(fd);
    return 0;
}

}  // namespace korvane::fuzz

#define KORVANE_FUZZ_TARGET(format)                                                      \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {  \
        return ::korvane::fuzz::inspect_bytes(data, size, ::korvane::SimFormat::format); \
    }
