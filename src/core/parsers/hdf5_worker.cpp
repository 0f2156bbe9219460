#include "core/parsers/hdf5_worker.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/support/files.hpp"
#include "core/support/text.hpp"

extern char** environ;

namespace korvane::parsers {

namespace {

constexpr const char* kWorkerName = "korvane-hdf5-worker";
// The worker's exit statuses (src/hdf5/worker.cpp).
constexpr int kExitRecord = 0;
constexpr int kExitFailure = 3;

KorvaneError failure(const std::string& text) { return KorvaneError::hdf5("hdf5 read failed: " + text); }

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The worker is installed beside the shared object that holds this code (the module). When
// this code is linked into a program instead (unit tests, benchmarks), it is looked for beside
// that program, then in the build tree.
std::string worker_path() {
    Dl_info info;
    struct link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&worker_path), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) &&
        map && map->l_name && map->l_name[0]) {
        std::string object = map->l_name;
        if (object[0] != '/') {
            if (char* real = ::realpath(object.c_str(), nullptr)) {
                object = real;
                std::free(real);
            }
        }
        return directory_of(object) + "/" + kWorkerName;
    }
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string candidate = directory_of(std::string(exe, static_cast<std::size_t>(n))) + "/" + kWorkerName;
        if (is_executable_file(candidate)) return candidate;
    }
#ifdef KORVANE_HDF5_WORKER_DIR
    return std::string(KORVANE_HDF5_WORKER_DIR) + "/" + kWorkerName;
#else
    return kWorkerName;
#endif
}

// A descriptor moved above the standard three, so that the child's dup2 onto 0-2 never
// meets it there.
bool lift_above_standard(Fd& fd) {
    if (fd.get() > STDERR_FILENO) return true;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return false;
    fd = Fd(moved);
    return true;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<std::string> run_hdf5_worker(std::string_view format, const std::string& path, std::uint64_t max_bytes) {
    // An argument cannot carry a NUL byte, and no file name holds one.
    if (path.find('\0') != std::string::npos) return std::unexpected(failure("I/O error: file name contained an unexpected NUL byte"));

    const std::string worker = worker_path();
    auto not_started = [&](int err) {
        return std::unexpected(failure("the HDF5 worker " + text::lossy_utf8(worker) +
                                       " could not be started: " + os_error_text(err)));
    };

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return not_started(errno);
    Fd read_end(fds[0]), write_end(fds[1]);
    if (!lift_above_standard(read_end) || !lift_above_standard(write_end)) return not_started(errno);

    SpawnSetup setup;
    // Standard input is empty, standard output is the pipe, and nothing else of this process
    // (descriptors, blocked or ignored signals) reaches the worker.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
#if !defined(__SANITIZE_ADDRESS__)
    // The caller's terminal is not the worker's to write on; sanitizer builds keep their reports.
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#endif
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string format_arg(format);
    std::string budget_arg = std::to_string(max_bytes);
    std::string path_arg = path;
    std::string worker_arg = worker;
    char* argv[] = {worker_arg.data(), format_arg.data(), path_arg.data(), budget_arg.data(), nullptr};
    // The HDF5 library reads settings from HDF5_* variables; the worker reads none.
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e)
        if (std::string_view(*e).substr(0, 5) != "HDF5_") envp.push_back(*e);
    envp.push_back(nullptr);

    pid_t pid;
    int rc = ::posix_spawn(&pid, worker.c_str(), &setup.actions, &setup.attr, argv, envp.data());
    write_end.reset();
    if (rc != 0) return not_started(rc);

    std::string output;
    int read_error = 0;
    for (;;) {
        std::size_t have = output.size();
        output.resize(have + 65536);
        ssize_t n = ::read(read_end.get(), output.data() + have, 65536);
        if (n < 0) {
            output.resize(have);
            if (errno == EINTR) continue;
            read_error = errno;
            break;
        }
        output.resize(have + static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    read_end.reset();

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);

    if (read_error) return std::unexpected(failure("reading the HDF5 worker's output failed: " + os_error_text(read_error)));
    if (waited < 0) {
        // The exit status is lost when the caller has SIGCHLD ignored; a record is still told
        // from a failure text by its first byte, and an incomplete one fails to decode.
        if (!output.empty() && output.front() == '{') return output;
        return std::unexpected(failure(output.empty() ? "the HDF5 worker ended without a result" : text::lossy_utf8(output)));
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return std::unexpected(failure("the HDF5 library did not finish reading this file within the worker's "
                                       "processor time limit (signal " + std::to_string(SIGXCPU) + ")"));
    if (WIFSIGNALED(status))
        return std::unexpected(failure("the HDF5 library crashed reading this file (signal " +
                                       std::to_string(WTERMSIG(status)) + ")"));
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitRecord) return output;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitFailure)
        return std::unexpected(failure(text::lossy_utf8(output)));
    return std::unexpected(failure("the HDF5 worker ended with exit status " +
                                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status)));
}

}  // namespace korvane::parsers
