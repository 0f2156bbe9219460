#include "core/parsers/hdf5_worker.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// This C library's header declares its functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/parsers/hdf5_protocol.hpp"
#include "core/support/sanitizers.hpp"
#include "core/support/text.hpp"

extern char** environ;

namespace korvane::parsers {

namespace {

namespace proto = hdf5_protocol;

constexpr const char* kWorkerName = "korvane-hdf5-worker";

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

// A descriptor moved above the standard three and the worker's socket, so that the child's
// dup2 onto those never meets it there.
bool lift_above_channel(Fd& fd) {
    if (fd.get() > proto::kChannelFd) return true;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, proto::kChannelFd + 1);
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

// Whether an error of the socket means that the worker has gone.
bool peer_gone(int err) { return err == EPIPE || err == ECONNRESET; }

// How long the worker may take to end its readers and exit, once its socket is shut, before it
// is killed.
constexpr int kEndMs = 1000;
// How often a wait on the worker looks at the call's interruption when no signal interrupts
// the wait itself (a signal that reached another thread).
constexpr int kPollMs = 100;

}  // namespace

struct Hdf5Worker::Reply {
    proto::Reply header{};
    std::string payload;
    std::uint64_t bytes_read = 0;
    bool complete = false;     // false: the worker's output ended before the whole reply
    bool too_large = false;    // the reply announced more than any record takes
    bool interrupted = false;  // the call was interrupted while the reply was awaited
    int error = 0;             // a read error that is not the worker's going
};

bool Hdf5Worker::wait_for(short events) {
    pollfd p{channel_.get(), events, 0};
    for (;;) {
        int n = ::poll(&p, 1, interrupted_ ? kPollMs : -1);
        if (n > 0 || (n < 0 && errno != EINTR)) return true;  // ready, or the next call says why not
        if (interrupted_ && interrupted_()) return false;
    }
}

int Hdf5Worker::send_request(iovec* parts, std::size_t count) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    for (;;) {
        if (!wait_for(POLLOUT)) return ECANCELED;
        // One packet, sent whole or not at all. MSG_NOSIGNAL: a worker that is gone makes this
        // an error, not SIGPIPE.
        ssize_t n = ::sendmsg(channel_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return 0;
        if (errno != EINTR && errno != EAGAIN) return errno;
    }
}

// Reads one reply, its payload straight into the text that is returned.
Hdf5Worker::Reply Hdf5Worker::read_reply() {
    Reply r;
    bool have_header = false;
    for (;;) {
        if (!wait_for(POLLIN)) {
            r.interrupted = true;
            return r;
        }
        // Room for a whole packet at the end of the payload; a larger one is no packet of this
        // worker's, and the part that did not fit is lost.
        const std::size_t have = r.payload.size();
        r.payload.resize(have + proto::kMaxPacket);
        iovec part{r.payload.data() + have, proto::kMaxPacket};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t n = ::recvmsg(channel_.get(), &message, MSG_DONTWAIT);
        r.payload.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        r.bytes_read += static_cast<std::uint64_t>(std::max<ssize_t>(n, 0));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (!peer_gone(errno)) r.error = errno;
            return r;
        }
        if (n == 0) return r;
        if ((message.msg_flags & MSG_TRUNC) || (!have_header && r.payload.size() < sizeof r.header)) {
            r.error = EPROTO;
            return r;
        }
        if (!have_header) {
            std::memcpy(&r.header, r.payload.data(), sizeof r.header);
            r.payload.erase(0, sizeof r.header);
            have_header = true;
            if (r.header.size > proto::kMaxReplySize) {
                r.too_large = true;
                return r;
            }
            // Room for the parser's padding too, so that it need not copy the text; the
            // announced size is believed only as far as the data that arrives bears it out.
            r.payload.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(r.header.size, 1 << 20)) +
                              proto::kMaxPacket + simdjson::SIMDJSON_PADDING);
        }
        if (r.payload.size() > r.header.size) {
            r.error = EPROTO;  // more than the reply holds
            return r;
        }
        if (r.payload.size() == r.header.size) {
            r.complete = true;
            return r;
        }
    }
}

Result<void> Hdf5Worker::start() {
    if (path_.empty()) path_ = worker_path();
    auto not_started = [&](int err) {
        return std::unexpected(failure("the HDF5 worker " + text::lossy_utf8(path_) +
                                       " could not be started: " + os_error_text(err)));
    };

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return not_started(errno);
    Fd ours(fds[0]), theirs(fds[1]);
    if (!lift_above_channel(theirs)) return not_started(errno);

    SpawnSetup setup;
    // Standard input and output are empty, the socket is descriptor 3, and nothing else of
    // this process (descriptors, blocked or ignored signals) reaches the worker.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
#if !defined(KORVANE_ADDRESS_SANITIZER)
    // The caller's terminal is not the worker's to write on; sanitizer builds keep their reports.
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#endif
    posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), proto::kChannelFd);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, proto::kChannelFd + 1);
    // SIGINT stays blocked until the worker has set it aside: the terminal's interrupt is this
    // process's to answer, and it ends the worker itself.
    sigset_t interrupt, all;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &interrupt);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string worker_arg = path_;
    std::string serve_arg = proto::kServeArg;
    char* argv[] = {worker_arg.data(), serve_arg.data(), nullptr};
    // The HDF5 library reads settings from HDF5_* variables; the worker reads none.
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e)
        if (std::string_view(*e).substr(0, 5) != "HDF5_") envp.push_back(*e);
    envp.push_back(nullptr);

    pid_t pid;
    int rc = ::posix_spawn(&pid, path_.c_str(), &setup.actions, &setup.attr, argv, envp.data());
    if (rc != 0) return not_started(rc);
    pid_ = pid;
    channel_ = std::move(ours);
    // Signals go through this descriptor (close-on-exec): the number alone could name another
    // process once this one is gone and reaped, which a caller that ignores SIGCHLD has done
    // at once.
    pidfd_ = Fd(::pidfd_open(pid, 0));
    return {};
}

int Hdf5Worker::stop() {
    if (pid_ < 0) return -1;
    // Shut, not only closed: a copy of the descriptor in a process forked meanwhile must not
    // keep the socket open. The worker then ends and reaps its readers, and exits.
    ::shutdown(channel_.get(), SHUT_RDWR);
    channel_.reset();
    // Whether the child still runs, unreaped (without a pidfd, its number is used only then).
    auto running = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    // It is killed only when it overruns the bound; its readers then end with it, but unreaped
    // by it. Waiting also lets a worker whose output ended finish its own exit, so that its
    // status tells how it ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndMs);
    auto left_ms = [&] {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    };
    if (pidfd_) {
        pollfd p{pidfd_.get(), POLLIN, 0};  // readable once the process has ended
        while (::poll(&p, 1, left_ms()) < 0 && errno == EINTR) {
        }
    } else {
        while (left_ms() > 0 && running()) ::usleep(1000);
    }
    // Killing a process that has ended changes nothing, and its status stays.
    if (pidfd_) ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
    else if (running()) ::kill(pid_, SIGKILL);
    int status;
    pid_t waited;
    do {
        waited = ::waitpid(pid_, &status, 0);
    } while (waited < 0 && errno == EINTR);
    pidfd_.reset();
    pid_ = -1;
    // The exit status is lost when the caller has SIGCHLD ignored.
    return waited < 0 ? -1 : status;
}

KorvaneError Hdf5Worker::ended() {
    const int status = stop();
    if (status < 0) return failure("the HDF5 worker ended without a result");
    char text[proto::kEndingTextSize];
    proto::ending_text(status, text, sizeof text);
    return failure(text);
}

Result<std::string> Hdf5Worker::inspect(SimFormat format, const std::string& path, std::uint64_t max_bytes) {
    // No file name holds a NUL byte; the worker would see only the bytes before it.
    if (has_nul(path)) return std::unexpected(failure("I/O error: file name contained an unexpected NUL byte"));
    if (path.size() > proto::kMaxPathSize) return std::unexpected(failure("I/O error: " + os_error_text(ENAMETOOLONG)));

    // A worker told that its file was the last ends after it; another file goes to a fresh one.
    if (one_file_ && pid_ >= 0) stop();
    proto::Request request{static_cast<std::uint32_t>(format), static_cast<std::uint32_t>(path.size()), max_bytes,
                           one_file_ ? 1u : 0u};
    // A worker that served earlier files and ends without a byte of its answer to this one, or
    // that cannot give this file its processor time, is replaced once: the file is then
    // answered by a fresh worker, as it would have been alone. It may have been killed or have
    // ended while idle, or have been killed while a reader read this file (its readers end with
    // it), or have ended as a reader did that was killed after its whole answer to the last
    // file was out: none of these is this file's doing.
    bool replaced = false;
    for (;;) {
        const bool fresh = pid_ < 0;
        if (fresh) {
            if (auto r = start(); !r) return std::unexpected(std::move(r.error()));
        }
        const bool may_replace = !fresh && !replaced;
        replaced = true;

        iovec parts[2] = {{&request, sizeof request}, {const_cast<char*>(path.data()), path.size()}};
        if (int err = send_request(parts, 2); err != 0) {
            if (err == ECANCELED) {
                stop();
                return std::unexpected(interrupted_error());
            }
            if (!peer_gone(err)) {
                stop();
                return std::unexpected(failure("sending the file to the HDF5 worker failed: " + os_error_text(err)));
            }
            KorvaneError error = ended();
            if (may_replace) continue;
            return std::unexpected(std::move(error));
        }

        Reply reply = read_reply();
        if (reply.interrupted) {
            stop();
            return std::unexpected(interrupted_error());
        }
        if (reply.too_large) {
            stop();
            return std::unexpected(failure("the HDF5 worker announced a reply of " + std::to_string(reply.header.size) +
                                           " bytes, more than the " + std::to_string(proto::kMaxReplySize) +
                                           " bytes that any record takes"));
        }
        if (reply.error) {
            stop();
            return std::unexpected(failure("reading the HDF5 worker's output failed: " + os_error_text(reply.error)));
        }
        if (!reply.complete) {
            // A reader's answer cut short, or the worker's going.
            KorvaneError error = ended();
            if (may_replace && reply.bytes_read == 0) continue;
            return std::unexpected(std::move(error));
        }

        if (reply.header.status == proto::kRetired) {
            stop();
            if (may_replace) continue;
            return std::unexpected(failure("the HDF5 worker ended without a result"));
        }
        // A worker that says it is leaving is ended here, whether it leaves or not.
        if (reply.header.leaving) stop();
        if (reply.header.status == proto::kRecord) return std::move(reply.payload);
        if (reply.header.status == proto::kFailure) return std::unexpected(failure(text::lossy_utf8(reply.payload)));
        stop();
        return std::unexpected(failure("the HDF5 worker returned a malformed record"));
    }
}

}  // namespace korvane::parsers
