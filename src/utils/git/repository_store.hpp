// Whether what git reads as a repository's store (its objects, references,
// index, HEAD and the rest of its Git folder) is the repository's own. The
// kernel's grant of a phone's view is the whole work tree, and the places a
// phone may not see below it are left out by pathspecs, which name paths of
// the work tree only: a Git folder whose `objects` or `refs` is a link into a
// repository kept in such a place, or whose `objects/info/alternates` names
// one, would show that repository's files at the top of the view, beneath the
// grant and out of every pathspec's reach.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace tovalo::utils::git {

// How many entries of the store one check looks at, at most: a hostile
// repository can hold millions of them, and a check past the bound refuses
// the repository rather than walking on.
inline constexpr std::size_t kRepositoryStoreEntryBound = 200'000;

// kRepositoryStoreEntryBound; in test builds, that of the innermost live
// ScopedRepositoryStoreBoundForTests.
std::size_t repository_store_entry_bound();

#ifdef TOVALO_TEST_SEAMS
// Test builds only: while alive, the checks look at `bound` entries at most.
class ScopedRepositoryStoreBoundForTests {
public:
    explicit ScopedRepositoryStoreBoundForTests(std::size_t bound);
    ~ScopedRepositoryStoreBoundForTests();
    ScopedRepositoryStoreBoundForTests(const ScopedRepositoryStoreBoundForTests&) = delete;
    ScopedRepositoryStoreBoundForTests& operator=(const ScopedRepositoryStoreBoundForTests&) = delete;

private:
    std::size_t previous_;
};
#endif

// Why a repository's store is not its own, or how the check could not tell.
enum class StoreRefusal {
    // A link (symbolic, or a hard link outside `objects`), an alternates or
    // grafts file, or a place that cannot be opened as the folder it was.
    NotOwn,
    // More than the bound of entries to look at.
    TooLarge,
};

// Blocking. Looks, through descriptors opened with no link on the way and
// entering each folder with O_NOFOLLOW, at the Git folder `git_dir` and the
// common folder `common_dir` (both canonical; the same for a repository that
// is no linked worktree): no entry of either is a link, `hooks` aside (no
// view runs a hook); nothing below `objects`, `refs`, `info` and `worktrees`
// is a link; no file of the store outside `objects` has a second name (a
// hard link; git's local clone hard-links objects only); and neither
// `objects/info/alternates` nor `info/grafts` exists.
std::expected<void, StoreRefusal> check_repository_store(const std::filesystem::path& git_dir,
                                                         const std::filesystem::path& common_dir,
                                                         std::size_t bound);

} // namespace tovalo::utils::git
