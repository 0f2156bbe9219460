#include "core/support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvane {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<Fd> open_read(const std::string& path) {
    if (has_nul(path)) return std::unexpected(KorvaneError::io("file name contained an unexpected NUL byte"));
    int fd;
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open forever; it is cleared
    // at once, so reads behave as usual (and a FIFO without a writer reads as empty).
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(KorvaneError::io_errno(errno));
    Fd owned(fd);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return std::unexpected(KorvaneError::io_errno(errno));
    return owned;
}

Result<std::size_t> read_some(int fd, char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(KorvaneError::io_errno(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace korvane
