#include "core/support/walker.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane {

DirWalker::DirWalker(std::string root, std::size_t max_depth) : root_(std::move(root)), max_depth_(max_depth) {}

DirWalker::~DirWalker() {
    for (auto& level : stack_)
        if (level->dir) closedir(level->dir);
}

void DirWalker::close_oldest_open() {
    for (auto& level : stack_) {
        if (!level->dir) continue;
        // Read the rest of this level now so that its handle can be released.
        std::vector<Entry> rest;
        std::size_t depth = 0;
        for (auto& l : stack_) {
            ++depth;
            if (l.get() == level.get()) break;
        }
        while (auto e = read_entry(*level, depth)) {
            // A failed listing ends the level here as it does in next(): reading on after the
            // error could meet the same error again and again.
            bool listing_failed = !e->ok && e->path == level->path;
            rest.push_back(std::move(*e));
            if (listing_failed) break;
        }
        closedir(level->dir);
        level->dir = nullptr;
        --open_count_;
        level->buffered = std::move(rest);
        level->buffered_pos = 0;
        return;
    }
}

void DirWalker::push_dir(const std::string& path) {
    if (open_count_ >= kMaxOpen) close_oldest_open();
    DIR* d = opendir(path.c_str());
    if (!d) return;  // reported by the caller through errno
    auto level = std::make_unique<Level>();
    level->path = path;
    level->dir = d;
    ++open_count_;
    stack_.push_back(std::move(level));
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
        std::size_t before = stack_.size();
        push_dir(dir);
        if (stack_.size() == before) {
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
        if (level.dir) {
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
