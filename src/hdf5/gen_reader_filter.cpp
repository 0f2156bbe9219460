// Build-time generator of the system-call filter that confines each of the worker's readers
// (worker.cpp) to reading its file and answering. The HDF5 library has memory faults that
// crafted files reach; whatever such a fault makes a reader do, the kernel ends it on any call
// outside this list, and the call reports that file as one that crashed the library (SIGSYS).
//
// libseccomp turns the list into a program here, once, rather than in every worker, whose
// start is part of every call: a reader only copies the program, writes its own process id
// into it and loads it. With --sanitizer the list also lets the sanitizers write their reports
// (they read the process's maps and symbolize the report themselves).

#include <fcntl.h>
#include <linux/filter.h>
#include <seccomp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "hdf5/reader_filter.hpp"

namespace {

scmp_filter_ctx g_ctx;
bool g_failed = false;

void allow(int syscall, std::initializer_list<scmp_arg_cmp> args = {}) {
    if (seccomp_rule_add_array(g_ctx, SCMP_ACT_ALLOW, syscall, static_cast<unsigned>(args.size()),
                               args.size() ? args.begin() : nullptr) != 0)
        g_failed = true;
}

// Flags that open for writing, create, truncate or make a file: refused with any of them.
constexpr scmp_datum_t kWritingFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;

void allow_reading_and_answering() {
    // The file: opened read-only, its size and the process's directory (the library makes a
    // relative name absolute, and resolves a name that is a symbolic link), its bytes.
    allow(SCMP_SYS(openat), {SCMP_A2_32(SCMP_CMP_MASKED_EQ, kWritingFlags, 0)});
    for (int call : {SCMP_SYS(close), SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(lseek), SCMP_SYS(fstat),
                     SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(getcwd), SCMP_SYS(readlink),
                     SCMP_SYS(readlinkat)})
        allow(call);
    // A shared lock, which the library takes on the files that a virtual dataset reads from.
    allow(SCMP_SYS(flock), {SCMP_A1_32(SCMP_CMP_MASKED_EQ, ~static_cast<scmp_datum_t>(LOCK_NB), LOCK_SH)});
    allow(SCMP_SYS(flock), {SCMP_A1_32(SCMP_CMP_MASKED_EQ, ~static_cast<scmp_datum_t>(LOCK_NB), LOCK_UN)});
    // Memory, never executable.
    allow(SCMP_SYS(mmap), {SCMP_A2_64(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    allow(SCMP_SYS(mprotect), {SCMP_A2_64(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    for (int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise)}) allow(call);
    // The request from the worker, the answer to the module, the word to the worker.
    for (int call : {SCMP_SYS(recvmsg), SCMP_SYS(sendmsg), SCMP_SYS(write), SCMP_SYS(writev)}) allow(call);
    // Its own limits (pid 0 is the caller), set once the request says what they are.
    allow(SCMP_SYS(prlimit64), {SCMP_A0_32(SCMP_CMP_EQ, 0)});
    // Ending, and the C library's abort(), which signals its own process; the process id is
    // the reader's, written in when it loads the program.
    for (int call : {SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn), SCMP_SYS(restart_syscall),
                     SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction), SCMP_SYS(getpid), SCMP_SYS(gettid)})
        allow(call);
    allow(SCMP_SYS(tgkill), {SCMP_A0_32(SCMP_CMP_EQ, korvane::hdf5::kReaderPidPlaceholder)});
    // Locks and clocks of the C library and the HDF5 library, and the size of memory, which the
    // C library's qsort asks before it sorts a large table (the library's tables of links and
    // attributes).
    for (int call : {SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(time),
                     SCMP_SYS(sysinfo)})
        allow(call);
}

// What the sanitizers' reports need besides: /proc/self/maps and the program's own files are
// opened read-only through the older call, descriptors marked close-on-exec, the terminal asked
// whether it takes colours, and the alternate signal stack looked at.
void allow_sanitizer_reports() {
    allow(SCMP_SYS(open), {SCMP_A1_32(SCMP_CMP_MASKED_EQ, kWritingFlags, 0)});
    allow(SCMP_SYS(fcntl), {SCMP_A1_32(SCMP_CMP_EQ, F_GETFD)});
    allow(SCMP_SYS(fcntl), {SCMP_A1_32(SCMP_CMP_EQ, F_SETFD)});
    allow(SCMP_SYS(ioctl), {SCMP_A1_32(SCMP_CMP_EQ, TCGETS)});
    allow(SCMP_SYS(sigaltstack));
}

}  // namespace

int main(int argc, char** argv) {
    const bool sanitizer = argc == 3 && std::string_view(argv[2]) == "--sanitizer";
    if (argc != 2 && !sanitizer) {
        std::fprintf(stderr, "usage: %s OUTPUT [--sanitizer]\n", argv[0]);
        return 2;
    }
    // Anything else ends the reader, the whole process, also a call of another architecture.
    // The calls are found by a binary search rather than a chain of tests: fewer instructions
    // run for each call.
    g_ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!g_ctx || seccomp_attr_set(g_ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0 ||
        seccomp_attr_set(g_ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0)
        return 1;
    allow_reading_and_answering();
    if (sanitizer) allow_sanitizer_reports();
    if (g_failed) {
        std::fprintf(stderr, "%s: a rule was refused\n", argv[0]);
        return 1;
    }

    std::FILE* exported = std::tmpfile();
    if (!exported || seccomp_export_bpf(g_ctx, fileno(exported)) != 0) return 1;
    std::rewind(exported);
    std::vector<sock_filter> program;
    sock_filter ins;
    while (std::fread(&ins, sizeof ins, 1, exported) == 1) program.push_back(ins);
    seccomp_release(g_ctx);

    // When it loads a program, the kernel runs it for each of some 900 call numbers of the two
    // architectures, to learn which numbers it lets through whatever the arguments and need not
    // run it for again. That takes longer than loading the program itself, and a reader makes
    // a few hundred calls on a small file: the program begins by loading an argument, which
    // tells the kernel that no number is let through regardless, so that it does not try. A
    // reader then loads the program in about half the time, and each call runs it (some 20 ns).
    // The program's own first instruction loads the architecture, in place of that argument.
    const sock_filter load_arch = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    if (program.empty() || std::memcmp(&program[0], &load_arch, sizeof load_arch) != 0) {
        std::fprintf(stderr, "%s: the program does not begin by loading the architecture\n", argv[0]);
        return 1;
    }
    program.insert(program.begin(), BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));

    // The reader writes its id where the placeholder is: it must be there once, as the value
    // that tgkill's target is compared with.
    std::size_t found = 0;
    bool compared = false;
    for (const sock_filter& i : program)
        if (i.k == korvane::hdf5::kReaderPidPlaceholder) {
            ++found;
            compared = i.code == (BPF_JMP | BPF_JEQ | BPF_K);
        }
    if (program.empty() || program.size() > BPF_MAXINSNS || found != 1 || !compared) {
        std::fprintf(stderr, "%s: the program does not compare tgkill's target with the reader's id once\n", argv[0]);
        return 1;
    }

    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Generated by gen_reader_filter.cpp%s; do not edit.\n", sanitizer ? " --sanitizer" : "");
    for (const sock_filter& i : program) std::fprintf(out, "{0x%02x, %u, %u, 0x%08x},\n", i.code, i.jt, i.jf, i.k);
    return std::fclose(out) == 0 ? 0 : 1;
}
