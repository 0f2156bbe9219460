#pragma once
// Depth-first directory walker: yields the starting path, then each entry with its path joined
// by "/", a directory right before its contents, in the order the operating system lists them.
// Symbolic links are followed for the starting path only: every directory below it is opened
// through a handle of the tree itself, never through a link, even one that has taken a listed
// directory's place since the listing. At most kMaxOpen directory handles are open at once
// (the oldest open level is then read into memory and closed; the start's handle stays, so
// that directories below a closed level can be opened from it). Errors come per entry so the
// caller can skip them.

#include <dirent.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

class DirWalker {
public:
    static constexpr std::size_t kMaxOpen = 10;

    struct Entry {
        std::string path;
        std::size_t depth = 0;
        bool ok = true;          // false: an error at this place; nothing else is meaningful
        bool is_dir = false;     // a directory, not through a symbolic link (the start: followed)
    };

    // max_depth: 1 for the start's direct entries only, SIZE_MAX for the whole tree.
    DirWalker(std::string root, std::size_t max_depth);
    ~DirWalker();
    DirWalker(const DirWalker&) = delete;
    DirWalker& operator=(const DirWalker&) = delete;

    // The next entry, or none when the walk is over.
    std::optional<Entry> next();

private:
    struct Level {
        std::string path;
        DIR* dir = nullptr;                    // open handle (the start's may stay open when read ahead)
        bool read_ahead = false;               // the rest of the listing is in `buffered`
        std::vector<Entry> buffered;
        std::size_t buffered_pos = 0;
    };

    std::optional<Entry> read_entry(Level& level, std::size_t depth);
    bool push_dir(const std::string& path);
    int open_below(const std::string& path) const;
    void close_oldest_open();

    std::string root_;
    std::size_t root_prefix_;                  // bytes of an entry's path before its names below the start
    std::size_t max_depth_;
    bool started_ = false;
    std::vector<std::unique_ptr<Level>> stack_;
    std::size_t open_count_ = 0;
    std::optional<std::string> pending_dir_;  // a yielded directory whose contents come next
    std::size_t pending_depth_ = 0;
};

// Opens for listing the directory `rel` (names joined by single "/", none of them "." or "..")
// below the directory handle `at`, following no symbolic link on the way, mount points crossed.
// Returns the descriptor, or -1 with errno set (ELOOP or ENOTDIR where a link stands in the way).
// The walker uses it for a directory whose parent's handle is closed.
int open_dir_beneath(int at, const std::string& rel);
// The same one component at a time, for kernels without openat2 (or that refuse it).
int open_dir_beneath_stepwise(int at, const std::string& rel);

}  // namespace korvane
