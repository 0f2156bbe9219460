// korvane-hdf5-worker FORMAT PATH MAX_BYTES
//
// Inspects one HDF5 file in a process of its own, so that a crash of the HDF5 library on a
// damaged file ends this process and not the caller's. Protocol with the caller
// (src/core/parsers/hdf5_worker.cpp): exit status 0 with the record's JSON on standard output,
// or exit status 3 with the failure's text (without the "hdf5 read failed: " prefix); any
// other ending is the caller's to report.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/schema/record.hpp"
#include "hdf5/h5.hpp"

namespace {

constexpr int kExitRecord = 0;
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;

void write_all(std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

[[noreturn]] void finish(int status, std::string_view out) {
    write_all(out);
    // Skips the library's shutdown at exit: the process ends here and the kernel frees it all.
    ::_exit(status);
}

// A runaway allocation (a damaged size the library trusts) fails instead of swapping. The
// sanitizers reserve far more address space than they use and are left alone.
void limit_address_space(std::uint64_t max_bytes) {
#if !defined(__SANITIZE_ADDRESS__)
    constexpr std::uint64_t kBase = std::uint64_t{4} << 30;
    std::uint64_t limit = max_bytes > (std::uint64_t{1} << 40) ? (std::uint64_t{1} << 42) : kBase + 4 * max_bytes;
    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) == 0 && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > limit)) {
        rl.rlim_cur = limit;
        setrlimit(RLIMIT_AS, &rl);
    }
#else
    (void)max_bytes;
#endif
}

// The library loops forever on some damaged files: processor time is bounded, and the caller
// reports SIGXCPU. A limit that is already lower is kept.
void limit_processor_time() {
    constexpr rlim_t kSeconds = 120;
    struct rlimit rl;
    if (getrlimit(RLIMIT_CPU, &rl) != 0) return;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > kSeconds) rl.rlim_cur = kSeconds;
    if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > rl.rlim_cur + 5) rl.rlim_max = rl.rlim_cur + 5;
    setrlimit(RLIMIT_CPU, &rl);
}

template <class R>
[[noreturn]] void finish_with(const R& result) {
    if (!result) finish(kExitFailure, result.error().text);
    finish(kExitRecord, korvane::to_json(*result));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) finish(kExitUsage, "usage: korvane-hdf5-worker FORMAT PATH MAX_BYTES");
    const std::string_view format = argv[1];
    const std::string path = argv[2];
    std::uint64_t max_bytes = 0;
    const char* mb_end = argv[3] + std::strlen(argv[3]);
    if (auto r = std::from_chars(argv[3], mb_end, max_bytes); r.ec != std::errc() || r.ptr != mb_end)
        finish(kExitUsage, "the byte budget is no unsigned number");

    limit_address_space(max_bytes);
    limit_processor_time();
    try {
        korvane::hdf5::init_library();
        if (format == "fluent-hdf5") finish_with(korvane::hdf5::inspect_fluent_hdf5(path));
        if (format == "ansys-mechanical") finish_with(korvane::hdf5::inspect_mechanical_mechdb(path, max_bytes));
    } catch (const std::bad_alloc&) {
        finish(kExitFailure, "out of memory");
    }
    finish(kExitUsage, "unknown format for the HDF5 worker");
}
