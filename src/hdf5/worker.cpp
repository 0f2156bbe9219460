// korvane-hdf5-worker --serve
// korvane-hdf5-worker FORMAT PATH MAX_BYTES
//
// Inspects HDF5 files in processes of their own, so that a crash of the HDF5 library on a
// damaged file ends one of those and not the caller's. The module starts the worker with
// --serve and hands it the HDF5 files of one call, one after another, over the socket on
// descriptor 3 (src/core/parsers/hdf5_protocol.hpp). Given a format, a path and a byte budget
// instead, it inspects that one file and ends: exit status 0 with the record's JSON on standard
// output, or exit status 3 with the failure's text (without the "hdf5 read failed: " prefix).
//
// The library reads past its own buffers on some damaged files, so what it answers for a file
// can depend on the memory around it. The serving worker therefore opens the library once and
// never reads a file itself: each file is read by a reader forked for it from that clean state,
// with limits of its own, which answers and ends. A crash, a loop or a memory limit ends only
// that reader, and no file is read in memory that another file's reading has touched. Readers
// are forked ahead and make their memory their own while an earlier file is read, so that one
// is ready when the next file comes. The worker always knows which reader holds a file,
// whatever ends that reader, and each reader is confined by a system-call filter to reading
// files and answering.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(KORVANE_WORKER_TEST_HOOKS)
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/parsers/hdf5_protocol.hpp"
#include "core/schema/format.hpp"
#include "core/schema/record.hpp"
#include "core/support/sanitizers.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/reader_filter.hpp"

#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
#error "the worker reads real files: it must not be built with the fuzz build's checksum skip"
#endif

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

// A runaway allocation (a damaged size the library trusts) fails instead of swapping. The
// sanitizers reserve far more address space than they use and are left alone.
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

// The library loops forever on some damaged files, so each file has a bounded amount of
// processor time: 120 s, or less when the worker started under a lower soft limit. The kernel
// ends the reader with SIGXCPU, which is reported as the file's failure.
class ProcessorTime {
public:
    ProcessorTime() {
        if (getrlimit(RLIMIT_CPU, &inherited_) != 0) inherited_ = {RLIM_INFINITY, RLIM_INFINITY};
        if (inherited_.rlim_cur < budget_) budget_ = inherited_.rlim_cur;
    }

    // A forked process starts with no processor time used, so a reader gets the whole budget.
    void limit_reader() const {
        struct rlimit rl = {budget_, inherited_.rlim_max};
        setrlimit(RLIMIT_CPU, &rl);
    }

    // The serving worker's own work, a little per file, adds up over a long scan: it runs up to
    // the hard limit, which it must not reach in the middle of a file.
    void free_worker() const {
        struct rlimit rl = {inherited_.rlim_max, inherited_.rlim_max};
        setrlimit(RLIMIT_CPU, &rl);
    }

    // False when the worker's time is within a second of the hard limit: it then hands the
    // file to a fresh worker rather than be killed while on it.
    bool room_for_a_file() const {
        if (inherited_.rlim_max == RLIM_INFINITY) return true;
        struct rusage ru;
        if (getrusage(RUSAGE_SELF, &ru) != 0) return true;
        const std::uint64_t usec =
            static_cast<std::uint64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 +
            static_cast<std::uint64_t>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
        return usec / 1000000 + 1 < inherited_.rlim_max;
    }

private:
    struct rlimit inherited_;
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
        Outcome out{proto::kFailure, "unknown format for the HDF5 worker"};
        if (format == SimFormat::FluentHdf5) out = outcome_of(korvane::hdf5::inspect_fluent_hdf5(path));
        if (format == SimFormat::AnsysMechanical)
            out = outcome_of(korvane::hdf5::inspect_mechanical_mechdb(path, max_bytes));
        if (out.text.size() > proto::kMaxReplySize)
            out = {proto::kFailure, "the record of this file is larger than the worker may answer (" +
                                        std::to_string(proto::kMaxReplySize) + " bytes)"};
        return out;
    } catch (const std::bad_alloc&) {
        return {proto::kFailure, "out of memory"};
    }
}

// ---- serving: the worker and its readers ----
//
// The worker always knows which reader holds the request, so that however a reader ends, it
// knows whether the reader's file has been answered, and answers it with the way the reader
// ended when it has not. A reader takes its request from the module's socket itself, so that a
// file costs no more than the module's round trip to that reader; but only the one spare that
// the worker has told to, and only once it has told the worker that it takes the request that
// is there: a reader that ends before it has said so has taken nothing, and the request waits
// for another. When no spare is ready, the worker takes the request itself and hands it on the
// reader's own socket. A reader answers on the module's socket, so that an answer is never
// copied through the worker, and tells the worker on its own socket how far it has come:
constexpr char kGo = 'G';         // (from the worker) take the module's next request
constexpr char kClaiming = 'C';   // a request is there, and it takes it
constexpr char kTaken = 'T';      // it has taken it
constexpr char kAnswering = 'A';  // the answer is being written to the module
constexpr char kDone = 'D';       // the answer is written
// A reader's own socket, beside the module's.
constexpr int kReaderFd = proto::kChannelFd + 1;

// Told to go, a spare is the one reader that may take a request from the module's socket; it
// claims the request before it takes it, and holds it once taken or handed to it.
enum class Stage { Spare, Told, Claiming, Holding, Answering };

struct Reader {
    pid_t pid = -1;
    int socket = -1;  // the worker's end
    Stage stage = Stage::Spare;
    std::uint64_t forked = 0;   // the order of the forks
    std::uint64_t request = 0;  // the number of the request it holds, counted from 1
};

// The live readers: spares forked ahead of the files they will read, so that a spare is ready,
// its memory already its own, when its file comes; and those on a file. The worker forks a new
// spare while a reader is on its file.
constexpr std::size_t kSpares = 3;
Reader g_readers[kSpares + 3];
std::uint64_t g_forks = 0;

std::size_t count_spares() {
    std::size_t n = 0;
    for (const Reader& r : g_readers) n += r.pid > 0 && r.stage == Stage::Spare;
    return n;
}

// The spare that has waited longest, whose memory is the most likely to be its own by now.
Reader* oldest_spare() {
    Reader* oldest = nullptr;
    for (Reader& r : g_readers)
        if (r.pid > 0 && r.stage == Stage::Spare && (!oldest || r.forked < oldest->forked)) oldest = &r;
    return oldest;
}

// Readers that answered and are ending; reaped without waiting while the call goes on, so that
// a reader's exit never holds up the next file.
pid_t g_ending[64];
std::size_t g_ending_count = 0;

int reap(pid_t pid, int flags = 0) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    return r == 0 ? -1 : status;  // -1: still running (WNOHANG)
}

enum class Reap { Ended, One, All };

// Reaps the ending readers that have ended; with One, waits for the oldest, with All for every one.
void reap_ending(Reap wait) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < g_ending_count; ++i) {
        const bool block = wait == Reap::All || (wait == Reap::One && i == 0);
        if (reap(g_ending[i], block ? 0 : WNOHANG) == -1) g_ending[kept++] = g_ending[i];
    }
    g_ending_count = kept;
}

// Ends a reader that has not answered (kill, then reap) and returns its wait status. A reader
// whose socket has closed is already ending, and its status still tells why.
int end_reader(Reader& reader) {
    ::close(reader.socket);
    ::kill(reader.pid, SIGKILL);
    const int status = reap(reader.pid);
    reader = {};
    return status;
}

// Ends every reader and reaps it. The worker does this on every way out, so that no reader
// outlives it, to be collected by whatever reaps orphans (a container's first process, say) or
// to count against the caller's process limit after the call. All are killed before any is
// waited for, so that they end side by side.
void end_readers() {
    for (Reader& r : g_readers)
        if (r.pid > 0) {
            ::close(r.socket);
            ::kill(r.pid, SIGKILL);
        }
    for (Reader& r : g_readers)
        if (r.pid > 0) {
            reap(r.pid);
            r = {};
        }
    reap_ending(Reap::All);
}

[[noreturn]] void leave(int status) {
    end_readers();
    ::_exit(status);
}

// Sends a reply in packets: the header with the start of the payload, then the rest.
bool send_reply(int fd, std::uint32_t status, bool leaving, std::string_view payload) {
    proto::Reply header{status, leaving ? 1u : 0u, payload.size()};
    std::size_t first = std::min(payload.size(), proto::kMaxPacket - sizeof header);
    iovec parts[2] = {{&header, sizeof header}, {const_cast<char*>(payload.data()), first}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (std::size_t at = 0;;) {
        ssize_t n;
        do {
            n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        at += first;
        if (at == payload.size()) return true;
        first = std::min(payload.size() - at, proto::kMaxPacket);
        parts[0] = {const_cast<char*>(payload.data()) + at, first};
        message.msg_iovlen = 1;
    }
}

enum class Take { Taken, NotYet, Ended };

// Receives one packet as a request and its path: the bytes received (-1 on an error, errno set),
// and whether they are one request, whole.
ssize_t receive_request(int fd, proto::Request& request, char* path, int flags, bool& whole) {
    iovec parts[2] = {{&request, sizeof request}, {path, proto::kMaxPathSize}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &message, flags);
    } while (n < 0 && errno == EINTR);
    whole = n >= static_cast<ssize_t>(sizeof request) && !(message.msg_flags & MSG_TRUNC) &&
            static_cast<std::size_t>(n) == sizeof request + request.path_size;
    return n;
}

// Takes one request, whole, from the module's socket (with MSG_PEEK in `flags`, waits for it and
// leaves it there); NotYet only with MSG_DONTWAIT. Ended: the socket has ended, or the packet is
// no request of this module.
Take take_request(int fd, proto::Request& request, char* path, int flags) {
    bool whole;
    const ssize_t n = receive_request(fd, request, path, flags, whole);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Take::NotYet;
    return whole ? Take::Taken : Take::Ended;
}

// Hands a request on to a reader's socket, as one packet; false when the reader has gone.
bool pass_request(int fd, const proto::Request& request, const char* path) {
    iovec parts[2] = {{const_cast<proto::Request*>(&request), sizeof request},
                      {const_cast<char*>(path), request.path_size}};
    return write_all(fd, parts, 2);
}

enum class Handed { Request, Go, NotYet, Ended };

// What the worker handed a reader on its own socket: a request, or the word to take the
// module's next one. NotYet only with MSG_DONTWAIT in `flags`.
Handed receive_handed(proto::Request& request, char* path, int flags) {
    bool whole;
    const ssize_t n = receive_request(kReaderFd, request, path, flags, whole);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Handed::NotYet;
    if (whole) return Handed::Request;
    char word;
    std::memcpy(&word, &request, 1);
    return n == 1 && word == kGo ? Handed::Go : Handed::Ended;
}

bool tell(int fd, char what) {
    ssize_t n;
    do {
        n = ::write(fd, &what, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// ---- a reader's memory, made its own before its file comes ----

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#define MADV_POPULATE_WRITE 23
#endif

// The worker's memory that a reader reads or writes on a file: the program's own segments,
// its heap and stack and the library's other private mappings. A forked process shares these
// with the worker and pays a page fault for each page on its first touch; a reader faults them
// in before its file comes, on a processor of its own.
#if !defined(KORVANE_ADDRESS_SANITIZER)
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

struct Range {
    void* begin;
    std::size_t size;
    int advice;
};
Range g_ranges[64];
std::size_t g_range_count = 0;

void find_ranges() {
    // Read into a mapping of its own, given back at once, so that the heap stays as it is.
    constexpr std::size_t kSize = std::size_t{1} << 20;
    void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    char* maps = static_cast<char*>(mapped);
    const auto listing = reinterpret_cast<std::uintptr_t>(mapped);
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read_full(fd, maps, kSize - 1);
    if (fd >= 0) ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) == kSize - 1) {
        ::munmap(mapped, kSize);
        return;
    }
    maps[n] = '\0';
    constexpr std::uintptr_t kLargest = std::uintptr_t{64} << 20;
    for (char* line = maps; *line && g_range_count < std::size(g_ranges);) {
        char* end = std::strchr(line, '\n');
        if (end) *end = '\0';
        unsigned long lo, hi;
        char perms[5];
        int name_at = 0;
        if (std::sscanf(line, "%lx-%lx %4s %*x %*s %*u %n", &lo, &hi, perms, &name_at) == 3 && name_at > 0) {
            const char* name = line + name_at;
            // Kernel pages ([vvar], [vdso]), shared mappings and this listing are left alone.
            const bool special = name[0] == '[' && std::strcmp(name, "[heap]") != 0 && std::strcmp(name, "[stack]") != 0;
            if (lo != listing && perms[0] == 'r' && perms[3] == 'p' && hi - lo <= kLargest && !special)
                g_ranges[g_range_count++] = {reinterpret_cast<void*>(lo), hi - lo,
                                             perms[1] == 'w' ? MADV_POPULATE_WRITE : MADV_POPULATE_READ};
        }
        if (!end) break;
        line = end + 1;
    }
    ::munmap(mapped, kSize);
}

void fault_in_ranges() {
    for (std::size_t i = 0; i < g_range_count; ++i)
        if (::madvise(g_ranges[i].begin, g_ranges[i].size, g_ranges[i].advice) != 0 && errno == EINVAL) return;
}
#else
// The sanitizers' shadow memory is far too large to fault in, and what they measure is not
// this speed.
void find_ranges() {}
void fault_in_ranges() {}
#endif

// The library does its lazy set-up (property lists, free lists, drivers, filters) on the first
// file a process reads. The worker has it done once, on a small file image made at build time,
// so that no reader pays for it: every reader starts from the state this leaves, the same for
// all of them, and holds nothing of any file of the call.
const unsigned char kWarmUpImage[] = {
#include "warm_up_image.inc"
};

void warm_up_library() {
    using korvane::hdf5::Hid;
    Hid access(H5Pcreate(H5P_FILE_ACCESS));
    // The library copies the image, and reads the copy.
    if (!access.valid() || H5Pset_fapl_core(access.get(), 65536, false) < 0 ||
        H5Pset_file_image(access.get(), const_cast<unsigned char*>(kWarmUpImage), sizeof kWarmUpImage) < 0)
        return;
    Hid file(H5Fopen("warm-up", H5F_ACC_RDONLY, access.get()));
    if (!file.valid()) return;
    std::vector<korvane::Hdf5GroupInfo> groups;
    std::vector<korvane::Hdf5DatasetInfo> datasets;
    if (!korvane::hdf5::walk_group(file.get(), "", groups, datasets)) return;
    korvane::to_json(korvane::FluentHdf5Summary{});
    Hid dataset(H5Dopen2(file.get(), "Version Info Stream", H5P_DEFAULT));
    unsigned char bytes[26];
    if (dataset.valid()) H5Dread(dataset.get(), H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes);
}

// ---- a reader's confinement ----
//
// The library has memory faults that crafted files reach, and a reader would otherwise have
// every right of the calling user. Before it takes its request, a reader loads a system-call
// filter (gen_reader_filter.cpp, made at build time) that lets it read files and answer and
// ends it on anything else: starting a program, opening a file for writing, making or removing
// files, sockets, signalling or tracing another process, forking. The kernel's SIGSYS then
// reads as a crash of that file, and the call goes on.
constexpr sock_filter kReaderFilter[] = {
#if defined(KORVANE_ADDRESS_SANITIZER)
#include "reader_filter_sanitizer.inc"
#else
#include "reader_filter.inc"
#endif
};

constexpr std::size_t reader_pid_slot() {
    for (std::size_t i = 0; i < std::size(kReaderFilter); ++i)
        if (kReaderFilter[i].k == korvane::hdf5::kReaderPidPlaceholder) return i;
    return std::size(kReaderFilter);
}
constexpr std::size_t kReaderPidSlot = reader_pid_slot();
static_assert(kReaderPidSlot < std::size(kReaderFilter), "the filter has no place for the reader's id");

// Loads the filter into this process: 0 when it is loaded, or when the kernel has no such
// filter (the reader then reads as it would without); otherwise the error that kept it out.
int confine_reader() {
    sock_filter program[std::size(kReaderFilter)];
    std::copy(std::begin(kReaderFilter), std::end(kReaderFilter), program);
    program[kReaderPidSlot].k = static_cast<std::uint32_t>(::getpid());
    sock_fprog loaded{static_cast<unsigned short>(std::size(program)), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &loaded) == 0)
        return 0;
    return errno == EINVAL || errno == ENOSYS ? 0 : errno;
}

// Where a reader of the tests' build may stop: claiming its request, holding it, answered.
enum class Hook { Claiming, Holding, Answered };

#if defined(KORVANE_WORKER_TEST_HOOKS)
// The tests' own build of the worker, which is never installed: a reader given a file whose
// name starts with "hook-" first does what the rest of the name says (up to its first '.'),
// then reads the file. "stop" stops the reader, so that a test can end it while it holds its
// request, "stop-claiming" once it has said that it takes the request but before it has, and
// "stop-answered" once its answer is out, before it says so; the others make a call that the
// filter refuses, or abort.
pid_t g_worker_pid = -1;

void run_test_hook(std::string_view path, Hook when) {
    std::string_view name = path;
    name.remove_prefix(name.rfind('/') + 1);
    if (!name.starts_with("hook-")) return;
    name.remove_prefix(5);
    name = name.substr(0, name.find('.'));
    if (when != Hook::Holding) {
        if (name == (when == Hook::Claiming ? "stop-claiming" : "stop-answered")) ::raise(SIGSTOP);
    } else if (name == "stop") {
        ::raise(SIGSTOP);
    } else if (name == "exec") {
        char program[] = "/bin/true";
        char* argv[] = {program, nullptr};
        ::execve(program, argv, environ);
    } else if (name == "write") {
        ::open(std::string(path).c_str(), O_WRONLY | O_CLOEXEC);
    } else if (name == "create") {
        ::open((std::string(path) + ".created").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    } else if (name == "mkdir") {
        ::mkdir((std::string(path) + ".dir").c_str(), 0700);
    } else if (name == "unlink") {
        ::unlink(std::string(path).c_str());
    } else if (name == "socket") {
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    } else if (name == "kill") {
        ::kill(g_worker_pid, SIGKILL);
    } else if (name == "tgkill") {
        ::syscall(SYS_tgkill, g_worker_pid, g_worker_pid, SIGKILL);
    } else if (name == "ptrace") {
        ::ptrace(PTRACE_ATTACH, g_worker_pid, nullptr, nullptr);
    } else if (name == "fork") {
        if (::fork() == 0) ::_exit(0);
    } else if (name == "exec-memory") {
        ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else if (name == "abort") {
        std::abort();
    } else if (name == "bad-free") {
        // A pointer that the allocator never handed out, inside a block of zeros, which the C
        // library reads as a chunk of size 0 (or the sanitizer knows): either reports it and
        // aborts.
        char* block = static_cast<char*>(std::calloc(1, 64));
        volatile std::size_t inside = 16;
        std::free(block + inside);
    }
}
#else
void run_test_hook(std::string_view, Hook) {}
#endif

[[noreturn]] void read_one(const ProcessorTime& processor_time, int unconfined);

// Forks a reader into a free place of the table: a spare, or, given a request, a reader that
// holds it from its start and finds it at once. Null when no place is free or the fork failed
// (errno set).
Reader* fork_reader(pid_t worker, const ProcessorTime& processor_time, const proto::Request* request,
                    const char* path) {
    Reader* place = nullptr;
    for (Reader& r : g_readers)
        if (r.pid < 0) place = &r;
    if (!place) {
        errno = EAGAIN;
        return nullptr;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    pid_t pid = -1;
    if (!request || pass_request(pair[0], *request, path)) pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        errno = err;
        return nullptr;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != worker) ::_exit(kExitRecord);
        // The module's socket and its own: nothing else of the worker's.
        if (::dup2(pair[1], kReaderFd) < 0) ::_exit(kExitUsage);
        ::close_range(kReaderFd + 1, ~0u, 0);
        read_one(processor_time, confine_reader());
    }
    ::close(pair[1]);
    *place = {pid, pair[0], request ? Stage::Holding : Stage::Spare, ++g_forks};
    return place;
}

// A reader: one request, one answer to the module, the end.
[[noreturn]] void read_one(const ProcessorTime& processor_time, int unconfined) {
    proto::Request request;
    static char path_bytes[proto::kMaxPathSize];
    // A request or a word that is already there is taken at once: the faults cost it less than
    // the faulting in would keep it waiting.
    Handed handed = receive_handed(request, path_bytes, MSG_DONTWAIT);
    if (handed == Handed::NotYet) {
        fault_in_ranges();
        handed = receive_handed(request, path_bytes, 0);
    }
    if (handed == Handed::Go) {
        // It waits for the module's request, says that it takes it, then takes it.
        if (take_request(proto::kChannelFd, request, path_bytes, MSG_PEEK) != Take::Taken) ::_exit(kExitRecord);
        tell(kReaderFd, kClaiming);
        run_test_hook(std::string_view(path_bytes, request.path_size), Hook::Claiming);
        if (take_request(proto::kChannelFd, request, path_bytes, MSG_DONTWAIT) != Take::Taken) ::_exit(kExitRecord);
        tell(kReaderFd, kTaken);
    } else if (handed != Handed::Request) {
        ::_exit(kExitRecord);  // the worker has ended
    }
    const std::string path(path_bytes, request.path_size);
    Outcome out;
    if (unconfined != 0) {
        // The kernel has the filter but would not load it: the file is not read unconfined.
        out = {proto::kFailure,
               "the HDF5 worker could not confine its reader: " + std::string(std::strerror(unconfined)) +
                   " (os error " + std::to_string(unconfined) + ")"};
    } else {
        processor_time.limit_reader();
        limit_address_space(request.max_bytes);
        run_test_hook(path, Hook::Holding);
        out = inspect_one(static_cast<SimFormat>(request.format), path, request.max_bytes);
    }
    tell(kReaderFd, kAnswering);
    if (!send_reply(proto::kChannelFd, out.status, false, out.text)) ::_exit(kExitRecord);  // the caller is gone
    run_test_hook(path, Hook::Answered);
    tell(kReaderFd, kDone);
    ::_exit(kExitRecord);
}

// Ends the worker as the reader that was answering ended: the module then sees the answer cut
// short and the way the reader ended, as it would have had the worker read the file itself.
[[noreturn]] void end_like(int status) {
    end_readers();
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        ::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(sig);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kExitUsage);
}

class Server {
public:
    explicit Server(const ProcessorTime& processor_time) : processor_time_(processor_time) {}

    [[noreturn]] void run() {
        for (;;) {
            pollfd fds[std::size(g_readers) + 1];
            Reader* owners[std::size(g_readers)];
            std::uint64_t forked[std::size(g_readers)];
            nfds_t count = 0;
            for (Reader& r : g_readers) {
                if (r.pid < 0) continue;
                owners[count] = &r;
                forked[count] = r.forked;
                fds[count++] = {r.socket, POLLIN, 0};
            }
            const nfds_t readers = count;
            // The module's socket is read when no spare is told to take the next request; it is
            // watched in any case: when the module shuts it, the call is over, whatever the
            // readers are doing.
            fds[count++] = {proto::kChannelFd, static_cast<short>(taker() ? 0 : POLLIN), 0};
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                leave(kExitUsage);
            }
            if (fds[readers].revents & (POLLHUP | POLLERR)) leave(kExitRecord);
            // A place heard earlier in this round may hold a reader forked since.
            for (nfds_t i = 0; i < readers; ++i)
                if (fds[i].revents && owners[i]->pid > 0 && owners[i]->forked == forked[i]) heard(*owners[i]);
            // A spare may have been told to go since the poll: the request is then its to take.
            if ((fds[readers].revents & POLLIN) && !taker()) take_request_from_module();
            reap_ending(Reap::Ended);
        }
    }

private:
    // The reader that may take the next request from the module's socket (told to, or claiming
    // it); null when that is the worker's to do.
    static Reader* taker() {
        for (Reader& r : g_readers)
            if (r.pid > 0 && (r.stage == Stage::Told || r.stage == Stage::Claiming)) return &r;
        return nullptr;
    }

    // Tells the spare that has waited longest, whose memory is the most likely to be its own by
    // now, to take the next request, unless a reader already may; with none, the worker takes it.
    void tell_a_spare() {
        if (last_ || taker()) return;
        while (Reader* spare = oldest_spare()) {
            if (tell(spare->socket, kGo)) {
                spare->stage = Stage::Told;
                return;
            }
            end_reader(*spare);  // it has ended: another spare is told
        }
    }

    static bool request_waiting() {
        char byte;
        return ::recv(proto::kChannelFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    // A request has been taken, by a reader that claims it or by the worker.
    void count_request(Reader& holder, bool last) {
        holder.request = ++requests_;
        if (last) {
            last_ = true;  // no spare is needed
            return;
        }
        // The spares grow with the files read, forked while the file is read.
        wanted_ = std::min<std::uint64_t>(kSpares, requests_);
        top_up();
    }

    void take_request_from_module() {
        proto::Request request;
        const Take taken = take_request(proto::kChannelFd, request, path_, MSG_DONTWAIT);
        if (taken == Take::NotYet) return;
        if (taken == Take::Ended) leave(kExitRecord);  // the call is over
        Reader* holder = hand_off(request);
        // The readers forked next copy this memory: nothing of this file's path stays in it.
        std::memset(path_, 0, request.path_size);
        if (holder) count_request(*holder, request.last);
    }

    // Hands the request to the spare that has waited longest, or to a reader forked for it;
    // null when the worker answered it itself, for want of a reader.
    Reader* hand_off(const proto::Request& request) {
        while (Reader* spare = oldest_spare()) {
            if (pass_request(spare->socket, request, path_)) {
                spare->stage = Stage::Holding;
                return spare;
            }
            end_reader(*spare);  // it has ended before it took anything: another reader takes the request
        }
        // A worker within a second of its processor time limit leaves the file to a fresh worker
        // rather than be killed on it.
        if (retiring_ || !processor_time_.room_for_a_file()) {
            send_reply(proto::kChannelFd, proto::kRetired, true, {});
            leave(kExitRecord);
        }
        if (Reader* reader = fork_one(&request)) return reader;
        const int err = errno;
        char text[proto::kEndingTextSize];
        std::snprintf(text, sizeof text, "the HDF5 worker could not start a reader: %s (os error %d)",
                      std::strerror(err), err);
        if (!send_reply(proto::kChannelFd, proto::kFailure, false, text) || request.last) leave(kExitRecord);
        return nullptr;
    }

    // Keeps `wanted_` spares waiting, unless the worker is within a second of its processor time
    // limit.
    void top_up() {
        if (!processor_time_.room_for_a_file()) retiring_ = true;
        while (!retiring_ && count_spares() < wanted_)
            if (!fork_one(nullptr)) break;  // tried again after the next file
        tell_a_spare();
    }

    // Forks a reader (a spare, or one for `request`). Under a limit on processes, readers that
    // have answered but are not yet reaped count against it: when the fork fails, those are
    // reaped and it is tried once more. A file fails for want of a reader only when the worker
    // holds no process that it could reap: the others are the readers the call needs.
    Reader* fork_one(const proto::Request* request) {
        if (Reader* r = fork_reader(self_, processor_time_, request, path_)) return r;
        const int err = errno;
        if (!reap_answered()) {
            errno = err;
            return nullptr;
        }
        return fork_reader(self_, processor_time_, request, path_);
    }

    // Hears the readers that are answering out and reaps every reader that has answered;
    // false when there was none. A reader that is answering has its answer whole at the module
    // by the time the module sends another request, and otherwise the module is taking it in:
    // its word that it is done comes soon.
    bool reap_answered() {
        bool any = g_ending_count > 0;
        for (Reader& r : g_readers)
            while (r.pid > 0 && r.stage == Stage::Answering) {
                any = true;
                heard(r, true);
            }
        reap_ending(Reap::All);
        return any;
    }

    // What a reader said, or that it ended. `wait`: waits for its word.
    void heard(Reader& reader, bool wait = false) {
        char said[16];
        ssize_t n;
        do {
            n = ::recv(reader.socket, said, sizeof said, wait ? 0 : MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        for (ssize_t i = 0; i < n && reader.pid > 0; ++i) {
            const Stage stage = reader.stage;
            if (said[i] == kClaiming && stage == Stage::Told) {
                reader.stage = Stage::Claiming;
                // Whether the request is `last` is the reader's to know: the module says so of
                // the one request of a call, which the worker takes itself.
                count_request(reader, false);
            } else if (said[i] == kTaken && stage == Stage::Claiming) {
                reader.stage = Stage::Holding;
                tell_a_spare();  // while this one reads
            } else if (said[i] == kAnswering && stage == Stage::Holding) {
                reader.stage = Stage::Answering;
            } else if (said[i] == kDone && stage == Stage::Answering) {
                ::close(reader.socket);
                if (g_ending_count == std::size(g_ending)) reap_ending(Reap::One);
                g_ending[g_ending_count++] = reader.pid;
                reader = {};
                if (last_) leave(kExitRecord);
            }
        }
        if (n > 0) return;
        const Stage stage = reader.stage;
        const std::uint64_t reader_request = reader.request;
        const int status = end_reader(reader);
        switch (stage) {
            case Stage::Spare: top_up(); return;  // it held nothing: another takes its place
            case Stage::Told: top_up(); return;   // nor had it claimed a request: another is told
            case Stage::Claiming: {
                // It may or may not have taken the request that it claimed. The module sends no
                // other before this one is answered: whatever is on the socket is that request.
                proto::Request claimed;
                if (take_request(proto::kChannelFd, claimed, path_, MSG_DONTWAIT) == Take::Taken)
                    std::memset(path_, 0, claimed.path_size);
            }
                [[fallthrough]];
            case Stage::Holding: {
                // It ended before it answered: the answer is the way it ended.
                char text[proto::kEndingTextSize];
                proto::ending_text(status, text, sizeof text);
                if (!send_reply(proto::kChannelFd, proto::kFailure, false, text) || last_) leave(kExitRecord);
                tell_a_spare();
                return;
            }
            case Stage::Answering:
                // The module sends a request only once it has the last answer whole: once another
                // has come (waiting on the socket, or claimed by the spare told to take it, which
                // says so before it takes it), this reader's answer was whole, and its end
                // changes nothing.
                if (Reader* told = taker()) heard(*told);
                if (reader_request < requests_ || request_waiting()) return;
                // Part of its answer may be out: the module's socket can no longer be read in step.
                end_like(status);
        }
    }

    const ProcessorTime& processor_time_;
    const pid_t self_ = ::getpid();
    std::uint64_t requests_ = 0;  // requests taken from the module
    std::size_t wanted_ = 0;      // spares to keep waiting
    bool retiring_ = false;
    bool last_ = false;  // a reader holds the call's last request
    // Where a request is read before it is handed on; cleared once it is.
    char path_[proto::kMaxPathSize];
};


// The worker ends with the process that started it, even when that process is killed: a
// reader on a file that makes the library loop would otherwise run on alone.
void end_with_caller() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct ucred caller;
    socklen_t size = sizeof caller;
    if (::getsockopt(proto::kChannelFd, SOL_SOCKET, SO_PEERCRED, &caller, &size) != 0 || ::getppid() != caller.pid)
        ::_exit(kExitRecord);
}

[[noreturn]] void serve() {
    // The module starts the worker with SIGINT blocked, so that it can ignore it before one
    // arrives: the terminal's interrupt is the caller's to handle, and the caller ends the
    // worker. The readers inherit both settings, and write no core files when they crash.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    end_with_caller();

    // The heap keeps room at its top that a reader's allocations grow into: the spares fault it
    // in with the rest of the heap, rather than the reader on its file.
    mallopt(M_TOP_PAD, 1 << 20);
    korvane::hdf5::init_library();
    warm_up_library();
    H5Eclear2(H5E_DEFAULT);
    find_ranges();
    const ProcessorTime processor_time;
    processor_time.free_worker();
#if defined(KORVANE_WORKER_TEST_HOOKS)
    g_worker_pid = ::getpid();
#endif
    static Server server(processor_time);
    server.run();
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
    ProcessorTime().limit_reader();
    korvane::hdf5::init_library();
    Outcome out = inspect_one(kind, path, max_bytes);
    finish(out.status == proto::kRecord ? kExitRecord : kExitFailure, out.text);
}
