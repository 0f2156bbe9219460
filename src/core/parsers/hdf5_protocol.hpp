#pragma once
// The messages between the module (src/core/parsers/hdf5_worker.cpp) and korvane-hdf5-worker
// (src/hdf5/worker.cpp) when the worker serves the HDF5 files of one call, one after another.
// Both ends come from the same build, so the headers are native structs.
//
// The module sends a Request, one reader of the worker answers with one Reply, and so on; the
// module never sends a second request before the answer to the first. The worker ends, with its
// readers, when the socket is shut, and by itself after a Reply whose `leaving` is set.
//
// The socket carries packets: a request is one packet, which the one reader that the worker
// lets take it (or the worker, which hands it on) takes whole. A reply is a packet of its
// header and the start of its payload, then packets of the rest, none larger than kMaxPacket.

#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace korvane::hdf5_protocol {

// The worker's end of the socket, set up by the module when it spawns the worker.
inline constexpr int kChannelFd = 3;
// The worker's argument for serving requests on kChannelFd.
inline constexpr const char* kServeArg = "--serve";

// Followed by `path_size` bytes of the path.
struct Request {
    std::uint32_t format;  // a SimFormat value: FluentHdf5 or AnsysMechanical
    std::uint32_t path_size;
    std::uint64_t max_bytes;
    // Nonzero: no request follows in this call (an inspect call's one file). The worker then
    // forks no reader ahead, and ends with its reader once the answer is out, while the module
    // is still taking it in.
    std::uint64_t last;
};

enum Status : std::uint32_t {
    kRecord = 0,   // the payload is the record's JSON
    kFailure = 3,  // the payload is the failure's text, without the "hdf5 read failed: " prefix
    // The worker cannot give this file the processor time that a fresh worker would; it did not
    // read the file and ends. The request goes to a fresh worker.
    kRetired = 4,
};

// Followed by `size` bytes of payload.
struct Reply {
    std::uint32_t status;
    std::uint32_t leaving;  // nonzero: the worker ends after this reply and takes no more requests
    std::uint64_t size;
};

// The largest packet either side sends, and so the room a receiver gives each packet.
inline constexpr std::size_t kMaxPacket = std::size_t{1} << 16;

// A path longer than this is not sent; it fails as the system fails a path longer than it
// takes (4 KiB), so that every request fits one packet.
inline constexpr std::uint32_t kMaxPathSize = kMaxPacket - sizeof(Request);

// The largest payload of a reply. The walk lists at most 2^20 groups and datasets, and a
// record of that many, with their attributes, stays far below this; a reply that announces
// more is no answer of this program, and the module refuses it before reading any of it.
inline constexpr std::uint64_t kMaxReplySize = std::uint64_t{1} << 30;

// Moves `parts` and `count` past the first `n` bytes they hold, after a short write.
inline void skip_written(iovec*& parts, std::size_t& count, std::size_t n) {
    while (count > 0 && n >= parts->iov_len) {
        n -= parts->iov_len;
        ++parts;
        --count;
    }
    if (count > 0) {
        parts->iov_base = static_cast<char*>(parts->iov_base) + n;
        parts->iov_len -= n;
    }
}

// The failure text of a process that ended, with the wait status `status`, before it answered
// for the file it was reading. Written into `out` without allocating, since the worker calls it
// where it must not touch its heap; the result is always terminated.
inline void ending_text(int status, char* out, std::size_t size) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        std::snprintf(out, size,
                      "the HDF5 library did not finish reading this file within the worker's processor time limit "
                      "(signal %d)",
                      SIGXCPU);
    else if (WIFSIGNALED(status))
        std::snprintf(out, size, "the HDF5 library crashed reading this file (signal %d)", WTERMSIG(status));
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        std::snprintf(out, size, "the HDF5 worker ended without a result");
    else
        std::snprintf(out, size, "the HDF5 worker ended with exit status %d",
                      WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

inline constexpr std::size_t kEndingTextSize = 160;

}  // namespace korvane::hdf5_protocol
