#pragma once
// Read-only file access: RAII descriptors and whole-file reads. Nothing here opens for writing.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace korvane {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset();

private:
    int fd_ = -1;
};

// A path holding a NUL byte names no file: the system calls would see only the bytes before
// it and so act on another file than the one named.
inline bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Opens read-only with O_CLOEXEC; the error is the operating system's (Io), or, for a path
// holding a NUL byte, "file name contained an unexpected NUL byte".
Result<Fd> open_read(const std::string& path);

// Reads up to `size` bytes, retrying on EINTR and short reads; returns the count (0 at end).
Result<std::size_t> read_some(int fd, char* buf, std::size_t size);

// Whether the path names a regular file, symbolic links followed; false for anything that
// cannot be examined, a path holding a NUL byte included.
bool is_regular_file(const std::string& path);

}  // namespace korvane
