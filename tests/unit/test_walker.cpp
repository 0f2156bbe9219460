#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/support/walker.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// A fresh directory in the test's temporary directory, removed with everything in it.
struct TempTree {
    std::string path;
    TempTree() : path(testing::TempDir() + "korvane_walk_XXXXXX") {
        if (!mkdtemp(path.data())) throw std::runtime_error("mkdtemp failed");
    }
    ~TempTree() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void file(const std::string& rel) const {
        fs::create_directories(fs::path(path + "/" + rel).parent_path());
        std::ofstream(path + "/" + rel) << "x";
    }
};

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

bool below(const std::string& path, const std::string& dir) { return path.starts_with(dir + "/"); }

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// How deep the walk goes below a level before that level's handle is certainly closed.
constexpr std::size_t kChain = DirWalker::kMaxOpen + 2;

enum class Target { Parent, Outside, MovedDirectory };

}  // namespace

// A directory that the listing showed is replaced by a link between two steps of the walk, just
// before the walker opens it: the link is an entry that cannot be examined, never a way in. This
// holds for a level whose handle is open, for one whose handle the handle limit has closed (its
// directories are opened again from the start), and when a link takes an ancestor's place.
TEST(DirWalker, ADirectoryReplacedByALinkIsNeverEntered) {
    struct Case {
        const char* name;
        Target target;
        bool ancestor;  // at the closed level, replace the level's ancestor "a" instead
    } cases[] = {
        {"link to its parent", Target::Parent, false},
        {"link out of the tree", Target::Outside, false},
        {"link to where the directory went", Target::MovedDirectory, false},
        {"ancestor replaced by a link to where it went", Target::MovedDirectory, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        const std::string root = t.path + "/root", outside = t.path + "/outside";
        t.file("outside/stray.inp");
        for (const char* n : {"n0", "n1", "n2"}) t.file("root/near/" + std::string(n) + "/x.inp");
        // The walk goes kChain levels down whichever of c0..c2 comes first, so the level P is
        // read ahead and closed before its other directories are opened.
        for (const char* n : {"c0", "c1", "c2"}) {
            std::string chain = "root/a/b/P/" + std::string(n);
            for (std::size_t i = 0; i < kChain; ++i) chain += "/l";
            t.file(chain + "/bottom.inp");
        }
        const std::string level = root + "/a/b/P";

        int moved = 0;
        auto replace_by_link = [&](const std::string& dir) {
            std::string to = outside + "/moved" + std::to_string(moved++);
            fs::rename(dir, to);
            std::string target = c.target == Target::Parent ? ".." : c.target == Target::Outside ? outside : to;
            fs::create_directory_symlink(target, dir);
        };

        std::vector<DirWalker::Entry> seen;
        std::set<std::string> unreachable;  // directories the walker must not enter
        std::size_t near_swaps = 0, closed_level_swaps = 0;
        bool level_closed = false, ancestor_replaced = false;
        const std::size_t fds = open_descriptors();
        std::size_t most_fds = fds;
        DirWalker walker(root, SIZE_MAX);
        while (auto e = walker.next()) {
            most_fds = std::max(most_fds, open_descriptors());
            seen.push_back(*e);
            if (e->depth >= 4 + kChain) level_closed = true;
            if (!e->ok || !e->is_dir) continue;
            const std::string parent = parent_of(e->path);
            if (parent == root + "/near") {
                replace_by_link(e->path);
                ++near_swaps;
            } else if (parent == level && level_closed) {
                if (!c.ancestor) {
                    replace_by_link(e->path);
                } else if (!ancestor_replaced) {
                    replace_by_link(root + "/a");
                    ancestor_replaced = true;
                }
                ++closed_level_swaps;
            } else {
                continue;
            }
            unreachable.insert(e->path);
        }
        EXPECT_EQ(near_swaps, 3u);
        EXPECT_EQ(closed_level_swaps, 2u);
        EXPECT_LE(most_fds - fds, DirWalker::kMaxOpen);
        for (const std::string& dir : unreachable) {
            SCOPED_TRACE(dir);
            EXPECT_TRUE(std::ranges::any_of(seen, [&](const auto& e) { return !e.ok && e.path == dir; }));
            EXPECT_FALSE(std::ranges::any_of(seen, [&](const auto& e) { return below(e.path, dir); }));
        }
        // The directory walked before the swaps was walked to its bottom, and nothing else was.
        EXPECT_EQ(std::ranges::count_if(seen, [](const auto& e) { return e.path.ends_with("/bottom.inp"); }), 1);
        EXPECT_FALSE(std::ranges::any_of(seen, [](const auto& e) { return e.path.ends_with("/stray.inp"); }));
    }
}

// The walker reaches a directory through its parent's handle, so it could go on below the
// longest path the system takes; it stops there as the system would, or the paths it holds
// would grow without bound down a deep enough tree.
TEST(DirWalker, DirectoriesPastThePathLimitAreNotEntered) {
    TempTree t;
    const std::string name(200, 'd');
    std::vector<int> fds{::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (std::size_t length = t.path.size(); length < PATH_MAX + 2 * name.size(); length += 1 + name.size()) {
        ASSERT_EQ(::mkdirat(fds.back(), name.c_str(), 0755), 0);
        fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(fds.back(), 0);
    }
    ::close(::openat(fds.back(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));

    std::size_t too_long = 0;
    DirWalker walker(t.path, SIZE_MAX);
    while (auto e = walker.next()) {
        EXPECT_LT(parent_of(e->path).size(), std::size_t(PATH_MAX)) << "listed below the limit";
        if (!e->ok) {
            EXPECT_GE(e->path.size(), std::size_t(PATH_MAX));
            ++too_long;
        }
    }
    EXPECT_EQ(too_long, 1u);

    // The deeper directories have paths that no path-based removal takes.
    ::unlinkat(fds.back(), "f", 0);
    for (std::size_t i = fds.size() - 1; i > 0; --i) {
        ::close(fds[i]);
        EXPECT_EQ(::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR), 0);
    }
    ::close(fds[0]);
}

// Both ways of opening a directory below a handle: every link on the way fails the open,
// wherever it stands, and the directory reached is the one named.
TEST(DirWalker, OpenBeneathFollowsNoLink) {
    TempTree t;
    const std::string& base = t.path;
    t.file("x/y/z/f");
    t.file("x/f");
    fs::create_directory_symlink("x", base + "/lx");
    fs::create_directory_symlink("y", base + "/x/ly");
    fs::create_directory_symlink(base + "/x/y", base + "/x/abs");
    struct Case {
        const char* rel;
        int error;  // 0: opens; ELOOP: a link in the way (ENOTDIR is as good)
    } cases[] = {
        {"x", 0},         {"x/y/z", 0},       {"lx", ELOOP},        {"lx/y", ELOOP},        {"x/ly", ELOOP},
        {"x/ly/z", ELOOP}, {"x/abs/z", ELOOP}, {"x/f", ENOTDIR},     {"x/missing", ENOENT}, {"x/y/z/f/g", ENOTDIR},
    };
    int at = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (auto opener : {&open_dir_beneath, &open_dir_beneath_stepwise}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.rel) + (opener == &open_dir_beneath ? "" : " (stepwise)"));
            errno = 0;
            int fd = opener(at, c.rel);
            int err = errno;
            if (c.error == 0) {
                ASSERT_GE(fd, 0) << std::strerror(err);
                struct stat got, want;
                ASSERT_EQ(::fstat(fd, &got), 0);
                ASSERT_EQ(::stat((base + "/" + c.rel).c_str(), &want), 0);
                EXPECT_EQ(got.st_ino, want.st_ino);
                EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
                ::close(fd);
            } else {
                EXPECT_EQ(fd, -1);
                if (c.error == ELOOP)
                    EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << std::strerror(err);
                else
                    EXPECT_EQ(err, c.error) << std::strerror(err);
            }
        }
    }
    ::close(at);
}
