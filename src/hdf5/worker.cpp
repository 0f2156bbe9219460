// korvane-hdf5-worker --serve
// korvane-hdf5-worker FORMAT PATH MAX_BYTES
//
// Inspects HDF5 files in a process of its own, so that a crash of the HDF5 library on a
// damaged file ends this process and not the caller's. The module starts it with --serve and
// hands it the HDF5 files of one call, one after another, over the socket on descriptor 3
// (src/core/parsers/hdf5_protocol.hpp). Given a format, a path and a byte budget instead, it
// inspects that one file and ends: exit status 0 with the record's JSON on standard output, or
// exit status 3 with the failure's text (without the "hdf5 read failed: " prefix).
//
// Every file is inspected as a fresh process would inspect it: it gets its own processor time
// and address-space limits, the error stack is cleared before it, and after it the worker
// checks that the library holds no more open objects (files, groups, datasets, attributes,
// element types) than it held before the first file, and no more than a little memory beyond
// what it started with. When a check fails, or the file failed, the worker ends after its
// answer and the module starts a new one for the next file.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/parsers/hdf5_protocol.hpp"
#include "core/schema/format.hpp"
#include "core/schema/record.hpp"
#include "core/support/sanitizers.hpp"
#include "hdf5/h5.hpp"

namespace {

namespace proto = korvane::hdf5_protocol;
using korvane::SimFormat;

constexpr int kExitRecord = 0;
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;

// Writes all of `parts`, retrying on EINTR and short writes; false when the reader is gone.
bool write_all(int fd, iovec* parts, std::size_t count) {
    while (count > 0) {
        ssize_t n = ::writev(fd, parts, static_cast<int>(count));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        proto::skip_written(parts, count, static_cast<std::size_t>(n));
    }
    return true;
}

[[noreturn]] void finish(int status, std::string_view out) {
    iovec part{const_cast<char*>(out.data()), out.size()};
    write_all(STDOUT_FILENO, &part, 1);
    // Skips the library's shutdown at exit: the process ends here and the kernel frees it all.
    ::_exit(status);
}

// Reads up to `size` bytes, fewer only at the end of the input; -1 on an error.
ssize_t read_full(int fd, void* buf, std::size_t size) {
    std::size_t have = 0;
    while (have < size) {
        ssize_t n = ::read(fd, static_cast<char*>(buf) + have, size - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

// A runaway allocation (a damaged size the library trusts) fails instead of swapping. The
// sanitizers reserve far more address space than they use and are left alone. Only the soft
// limit is set, so that each file can have it afresh.
void limit_address_space(std::uint64_t max_bytes) {
#if !defined(KORVANE_ADDRESS_SANITIZER)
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

// The bytes of address space the process has mapped; 0 when unknown.
std::uint64_t mapped_bytes() {
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    ssize_t n = read_full(fd, buf, sizeof buf);
    ::close(fd);
    std::uint64_t pages = 0;
    if (n <= 0 || std::from_chars(buf, buf + n, pages).ec != std::errc()) return 0;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The library loops forever on some damaged files, so each file has a bounded amount of
// processor time, counted from its start: 120 s, or less when the process started under a
// lower soft limit. The kernel ends the process with SIGXCPU, which the caller reports.
class ProcessorTime {
public:
    ProcessorTime() {
        struct rlimit rl;
        if (getrlimit(RLIMIT_CPU, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < budget_)
            budget_ = rl.rlim_cur;
    }

    // Sets the limit for the next file. False when the hard limit leaves no room for a whole
    // budget beyond the time used so far: a fresh process would give the file more.
    bool grant(bool first_file) const {
        struct rlimit rl;
        if (getrlimit(RLIMIT_CPU, &rl) != 0) return true;
        const rlim_t limit = used_seconds() + budget_;
        // The soft limit stays below the hard one, where the kernel would send SIGKILL instead.
        if (rl.rlim_max == RLIM_INFINITY || limit < rl.rlim_max) {
            rl.rlim_cur = limit;
        } else if (first_file) {
            rl.rlim_cur = budget_;  // what a process started for this file alone gets
        } else {
            return false;
        }
        setrlimit(RLIMIT_CPU, &rl);
        return true;
    }

private:
    // Whole seconds, rounded up, so that a file is never given less than the budget.
    static rlim_t used_seconds() {
        struct rusage ru;
        if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
        std::uint64_t usec = static_cast<std::uint64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 +
                             static_cast<std::uint64_t>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
        return static_cast<rlim_t>((usec + 999999) / 1000000);
    }

    rlim_t budget_ = 120;
};

struct Outcome {
    std::uint32_t status;  // proto::kRecord or proto::kFailure
    std::string text;      // the record's JSON or the failure's text
};

template <class R>
Outcome outcome_of(const R& result) {
    if (!result) return {proto::kFailure, result.error().text};
    return {proto::kRecord, korvane::to_json(*result)};
}

Outcome inspect_one(SimFormat format, const std::string& path, std::uint64_t max_bytes) {
    try {
        if (format == SimFormat::FluentHdf5) return outcome_of(korvane::hdf5::inspect_fluent_hdf5(path));
        if (format == SimFormat::AnsysMechanical)
            return outcome_of(korvane::hdf5::inspect_mechanical_mechdb(path, max_bytes));
    } catch (const std::bad_alloc&) {
        return {proto::kFailure, "out of memory"};
    }
    return {proto::kFailure, "unknown format for the HDF5 worker"};
}

// The library may keep more memory after a file than a fresh process holds (free lists,
// heap that is not given back); past this much more, the next file gets a fresh process, so
// that its address-space limit leaves it the same room.
[[maybe_unused]] constexpr std::uint64_t kMaxRetained = std::uint64_t{64} << 20;

[[noreturn]] void serve() {
    korvane::hdf5::init_library();
    // Files, groups, datasets, attributes and element types: after init, only the kept types.
    const ssize_t clean = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL);
    const std::uint64_t start_size = mapped_bytes();
    const ProcessorTime processor_time;
    bool first_file = true;

    auto reply = [](std::uint32_t status, bool leaving, std::string_view payload) {
        proto::Reply header{status, leaving ? 1u : 0u, payload.size()};
        iovec parts[2] = {{&header, sizeof header}, {const_cast<char*>(payload.data()), payload.size()}};
        if (!write_all(proto::kChannelFd, parts, 2)) ::_exit(kExitRecord);  // the caller is gone
    };

    for (;;) {
        proto::Request request;
        ssize_t got = read_full(proto::kChannelFd, &request, sizeof request);
        if (got == 0) ::_exit(kExitRecord);  // the call is over
        if (got != static_cast<ssize_t>(sizeof request) || request.path_size > proto::kMaxPathSize) ::_exit(kExitUsage);
        std::string path(request.path_size, '\0');
        if (read_full(proto::kChannelFd, path.data(), path.size()) != static_cast<ssize_t>(path.size()))
            ::_exit(kExitUsage);

        if (!processor_time.grant(first_file)) {
            reply(proto::kRetired, true, {});
            ::_exit(kExitRecord);
        }
        first_file = false;
        limit_address_space(request.max_bytes);
        H5Eclear2(H5E_DEFAULT);
        Outcome out = inspect_one(static_cast<SimFormat>(request.format), path, request.max_bytes);

        // Whatever the library still holds of this file could change the next file's result.
        H5Eclear2(H5E_DEFAULT);
        H5garbage_collect();
        bool leaving =
            out.status != proto::kRecord || clean < 0 || H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) != clean;
#if !defined(KORVANE_ADDRESS_SANITIZER)
        leaving = leaving || (start_size && mapped_bytes() > start_size + kMaxRetained);
#else
        (void)start_size;
#endif
        reply(out.status, leaving, out.text);
        if (leaving) ::_exit(kExitRecord);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == proto::kServeArg) serve();
    if (argc != 4) finish(kExitUsage, "usage: korvane-hdf5-worker FORMAT PATH MAX_BYTES");
    const std::string_view format = argv[1];
    const std::string path = argv[2];
    std::uint64_t max_bytes = 0;
    const char* mb_end = argv[3] + std::strlen(argv[3]);
    if (auto r = std::from_chars(argv[3], mb_end, max_bytes); r.ec != std::errc() || r.ptr != mb_end)
        finish(kExitUsage, "the byte budget is no unsigned number");
    SimFormat kind;
    if (format == "fluent-hdf5") kind = SimFormat::FluentHdf5;
    else if (format == "ansys-mechanical") kind = SimFormat::AnsysMechanical;
    else finish(kExitUsage, "unknown format for the HDF5 worker");

    limit_address_space(max_bytes);
    ProcessorTime().grant(true);
    korvane::hdf5::init_library();
    Outcome out = inspect_one(kind, path, max_bytes);
    finish(out.status == proto::kRecord ? kExitRecord : kExitFailure, out.text);
}
