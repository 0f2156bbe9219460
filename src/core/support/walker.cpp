#include "core/support/walker.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Network and FUSE file systems can interrupt an open with a signal.
template <class Open>
int retry_open(Open open) {
    int fd;
    do {
        fd = open();
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Set once openat2 has been refused here; from then on directories are opened a step at a time.
std::atomic<bool> openat2_refused{false};

}  // namespace

int open_dir_beneath_stepwise(int at, const std::string& rel) {
    std::string names = rel;  // each "/" becomes the end of one name
    Fd held;                  // the directory reached so far, when not `at` itself
    for (std::size_t pos = 0;;) {
        std::size_t slash = names.find('/', pos);
        bool last = slash == std::string::npos;
        if (!last) names[slash] = '\0';
        // The directories on the way are only searched, never listed: O_PATH asks no more of
        // them than the kernel's own walk of the whole path would. O_NOFOLLOW makes a link fail
        // (O_PATH would open the link itself, which O_DIRECTORY then refuses).
        int flags = (last ? kDirFlags : O_PATH | O_DIRECTORY | O_CLOEXEC) | O_NOFOLLOW;
        int from = held ? held.get() : at;
        int fd = retry_open([&] { return ::openat(from, names.c_str() + pos, flags); });
        if (fd < 0 || last) {
            int err = errno;
            held.reset();
            errno = err;
            return fd;
        }
        held = Fd(fd);
        pos = slash + 1;
    }
}

int open_dir_beneath(int at, const std::string& rel) {
    if (!openat2_refused.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = kDirFlags;
        how.resolve = RESOLVE_NO_SYMLINKS;  // mount points are still crossed
        int fd = retry_open([&] { return static_cast<int>(::syscall(SYS_openat2, at, rel.c_str(), &how, sizeof how)); });
        if (fd >= 0) return fd;
        // Kernels before 5.6 lack the call and some system-call filters refuse it; anything
        // else is the answer about this directory.
        if (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG) return -1;
        openat2_refused.store(true, std::memory_order_relaxed);
    }
    return open_dir_beneath_stepwise(at, rel);
}

DirWalker::DirWalker(std::string root, std::size_t max_depth)
    : root_(std::move(root)),
      root_prefix_(root_.size() + (root_.empty() || root_.back() == '/' ? 0 : 1)),
      max_depth_(max_depth) {}

DirWalker::~DirWalker() {
    for (auto& level : stack_)
        if (level->dir) closedir(level->dir);
}

void DirWalker::close_oldest_open() {
    for (std::size_t i = 0; i < stack_.size(); ++i) {
        Level& level = *stack_[i];
        if (!level.dir || level.read_ahead) continue;
        // Read the rest of this level now so that its handle can be released.
        std::vector<Entry> rest;
        while (auto e = read_entry(level, i + 1)) {
            // A failed listing ends the level here as it does in next(): reading on after the
            // error could meet the same error again and again.
            bool listing_failed = !e->ok && e->path == level.path;
            rest.push_back(std::move(*e));
            if (listing_failed) break;
        }
        level.buffered = std::move(rest);
        level.buffered_pos = 0;
        level.read_ahead = true;
        // The start's handle stays open (and counted): the directories below a closed level
        // are opened from it, so that no link on their way is followed. Release the next one.
        if (i == 0) continue;
        closedir(level.dir);
        level.dir = nullptr;
        --open_count_;
        return;
    }
}

// Opens a directory below the start, whose parent is the innermost level, without following a
// link in its place or on its way: the listing said it was a directory, but another one may
// have been put there since.
int DirWalker::open_below(const std::string& path) const {
    const Level& parent = *stack_.back();
    if (parent.dir) {
        const char* name = path.c_str() + path.rfind('/') + 1;
        return retry_open([&] { return ::openat(dirfd(parent.dir), name, kDirFlags | O_NOFOLLOW); });
    }
    // Levels are closed oldest first, so no level between the parent and the start is open.
    const Level& start = *stack_.front();
    if (!start.dir) {
        errno = EBADF;
        return -1;
    }
    return open_dir_beneath(dirfd(start.dir), path.substr(root_prefix_));
}

// Opens a level and makes it the innermost one; false when the directory cannot be opened.
bool DirWalker::push_dir(const std::string& path) {
    // A directory whose path the system would not take is not entered: nothing below it could
    // be examined by its path, and its entries' paths would only grow longer.
    if (path.size() >= PATH_MAX) return false;
    if (open_count_ >= kMaxOpen) close_oldest_open();
    // The start is the one directory opened by its path, a link in its place followed.
    int fd = stack_.empty() ? retry_open([&] { return ::open(path.c_str(), kDirFlags); }) : open_below(path);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    auto level = std::make_unique<Level>();
    level->path = path;
    level->dir = d;
    ++open_count_;
    stack_.push_back(std::move(level));
    return true;
}

// Reads the next entry of an open level (depth is the entries' depth); none at its end.
// A failed read ends the level with one error entry.
std::optional<DirWalker::Entry> DirWalker::read_entry(Level& level, std::size_t depth) {
    for (;;) {
        errno = 0;
        dirent* de = readdir(level.dir);
        if (!de) {
            if (errno != 0) {
                Entry e;
                e.path = level.path;
                e.depth = depth;
                e.ok = false;
                // Make the next read end the level.
                return e;
            }
            return std::nullopt;
        }
        const char* name = de->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        Entry e;
        e.path = level.path;
        if (!e.path.empty() && e.path.back() != '/') e.path.push_back('/');
        e.path.append(name);
        e.depth = depth;
        unsigned char type = de->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(level.dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                e.ok = false;
                return e;
            }
            if (S_ISDIR(st.st_mode)) type = DT_DIR;
        }
        e.is_dir = type == DT_DIR;
        return e;
    }
}

std::optional<DirWalker::Entry> DirWalker::next() {
    if (!started_) {
        started_ = true;
        Entry e;
        e.path = root_;
        e.depth = 0;
        struct stat st;
        if (has_nul(root_) || stat(root_.c_str(), &st) != 0) {
            e.ok = false;
            return e;
        }
        e.is_dir = S_ISDIR(st.st_mode);
        if (e.is_dir && max_depth_ > 0) {
            pending_dir_ = root_;
            pending_depth_ = 0;
        }
        return e;
    }
    if (pending_dir_) {
        std::string dir = std::move(*pending_dir_);
        pending_dir_.reset();
        if (!push_dir(dir)) {
            Entry e;
            e.path = std::move(dir);
            e.depth = pending_depth_;
            e.ok = false;
            return e;
        }
    }
    while (!stack_.empty()) {
        Level& level = *stack_.back();
        std::size_t depth = stack_.size();
        std::optional<Entry> e;
        if (!level.read_ahead) {
            e = read_entry(level, depth);
            if (e && !e->ok && e->path == level.path) {
                // The listing itself failed: report once, then leave the level.
                closedir(level.dir);
                level.dir = nullptr;
                --open_count_;
                stack_.pop_back();
                return e;
            }
        } else if (level.buffered_pos < level.buffered.size()) {
            e = std::move(level.buffered[level.buffered_pos++]);
        }
        if (!e) {
            if (level.dir) {
                closedir(level.dir);
                --open_count_;
            }
            stack_.pop_back();
            continue;
        }
        if (e->ok && e->is_dir && e->depth < max_depth_) {
            pending_dir_ = e->path;
            pending_depth_ = e->depth;
        }
        return e;
    }
    return std::nullopt;
}

}  // namespace korvane
