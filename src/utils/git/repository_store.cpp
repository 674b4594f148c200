#include "utils/git/repository_store.hpp"

#include "platform/fs/beneath.hpp"
#include "platform/process/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tovalo::utils::git {

namespace fs = std::filesystem;
using platform::process::UniqueFd;

namespace {

// The folders of the store whose whole content git may read as the
// repository's: its objects and packs, its references, the per-repository
// ignore, attribute and graft files, and the worktrees' own Git folders.
constexpr std::array<std::string_view, 4> kWalkedFolders{"objects", "refs", "info", "worktrees"};

// Deeper than any store git writes (refs nest by the reference's name).
constexpr int kDepthBound = 64;

class StoreWalk {
public:
    explicit StoreWalk(std::size_t bound) : bound_(bound) {}

    // The entries of the open folder `folder`; with `deep`, all below too.
    // `objects` says whether the entries lie in the object store, whose files
    // a local clone hard-links.
    std::expected<void, StoreRefusal> entries(int folder, bool deep, bool objects, int depth) {
        if (depth > kDepthBound) return std::unexpected(StoreRefusal::TooLarge);
        const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (listed < 0) return std::unexpected(StoreRefusal::NotOwn);
        DIR* dir = ::fdopendir(listed);
        if (!dir) {
            ::close(listed);
            return std::unexpected(StoreRefusal::NotOwn);
        }
        const auto result = read(dir, folder, deep, objects, depth);
        ::closedir(dir);
        return result;
    }

private:
    std::expected<void, StoreRefusal> read(DIR* dir, int folder, bool deep, bool objects, int depth) {
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) return std::unexpected(StoreRefusal::NotOwn);
                return {};
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            if (++seen_ > bound_) return std::unexpected(StoreRefusal::TooLarge);
            // The top of a Git folder: its hooks never run in a view, and a
            // linked hooks folder is common.
            if (depth == 0 && !deep && name == "hooks") continue;
            struct stat st {};
            if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since it was listed: git would not read it either.
                if (errno == ENOENT) continue;
                return std::unexpected(StoreRefusal::NotOwn);
            }
            if (S_ISLNK(st.st_mode)) return std::unexpected(StoreRefusal::NotOwn);
            if (S_ISREG(st.st_mode) && st.st_nlink > 1 && !objects) return std::unexpected(StoreRefusal::NotOwn);
            if (!deep || !S_ISDIR(st.st_mode)) continue;
            UniqueFd below(::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below) {
                if (errno == ENOENT) continue;
                return std::unexpected(StoreRefusal::NotOwn);
            }
            if (auto inner = entries(below.get(), true, objects, depth + 1); !inner) return inner;
        }
    }

    std::size_t bound_;
    std::size_t seen_ = 0;
};

#ifdef TOVALO_TEST_SEAMS
// Zero: no test bound in force.
std::atomic<std::size_t> g_bound_for_tests{0};
#endif

bool exists_at(int folder, const char* relative) {
    struct stat st {};
    return ::fstatat(folder, relative, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

} // namespace

std::size_t repository_store_entry_bound() {
#ifdef TOVALO_TEST_SEAMS
    if (const auto bound = g_bound_for_tests.load(); bound != 0) return bound;
#endif
    return kRepositoryStoreEntryBound;
}

#ifdef TOVALO_TEST_SEAMS
ScopedRepositoryStoreBoundForTests::ScopedRepositoryStoreBoundForTests(std::size_t bound)
    : previous_(g_bound_for_tests.exchange(bound)) {}

ScopedRepositoryStoreBoundForTests::~ScopedRepositoryStoreBoundForTests() { g_bound_for_tests.store(previous_); }
#endif

std::expected<void, StoreRefusal> check_repository_store(const fs::path& git_dir, const fs::path& common_dir,
                                                         std::size_t bound) {
    StoreWalk walk(bound);
    const auto check = [&](const fs::path& place) -> std::expected<void, StoreRefusal> {
        auto opened = platform::fs::open_beneath(fs::path("/"), place, O_RDONLY | O_DIRECTORY);
        if (!opened) return std::unexpected(StoreRefusal::NotOwn);
        const int folder = opened->get();
        // Another repository's objects, or another history, named by text.
        if (exists_at(folder, "objects/info/alternates") || exists_at(folder, "info/grafts"))
            return std::unexpected(StoreRefusal::NotOwn);
        if (auto top = walk.entries(folder, false, false, 0); !top) return top;
        for (const auto name : kWalkedFolders) {
            UniqueFd below(::openat(folder, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below) {
                if (errno == ENOENT) continue;
                return std::unexpected(StoreRefusal::NotOwn);
            }
            if (auto inner = walk.entries(below.get(), true, name == "objects", 1); !inner) return inner;
        }
        return {};
    };
    if (auto own = check(git_dir); !own) return own;
    if (common_dir != git_dir) return check(common_dir);
    return {};
}

} // namespace tovalo::utils::git
