// Opening a path beneath a folder by the kernel's own resolution (openat2
// with RESOLVE_BENEATH): nothing that leaves the folder is looked at, and a
// folder swapped for a link between a check and the open makes the open
// fail instead of reaching wherever the link points. Blocking.
#pragma once

#include "platform/process/child.hpp"

#include <expected>
#include <filesystem>
#include <system_error>

namespace tovalo::platform::fs {

// Whether a lookup beneath a place follows the links it meets there.
enum class LinksBeneath { Refused, Followed };

// A folder opened (O_PATH | O_DIRECTORY) by its absolute path with no link
// on the way, and whether openat2 resolves beneath it on this system: a
// kernel without it (ENOSYS), a seccomp profile or sandbox that refuses
// calls it does not know (EPERM, or ENOSYS), a kernel that knows the call
// but not the resolve bits asked for (EINVAL) or the size of the request
// (E2BIG) leave it to a walk of one openat per component that follows no link.
struct OpenedPlace {
    process::UniqueFd fd;
    bool openat2 = true;
};
std::expected<OpenedPlace, std::error_code> open_place(const std::filesystem::path& root);

// Opens `rest` (relative; empty for the place itself) beneath `place` with
// open(2) `flags` (O_CLOEXEC added), by openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS: the kernel resolves its "." and ".." and, when
// followed, the links it meets, and refuses with EXDEV whatever would leave
// the place (".." above it, an absolute link), with ELOOP past its own limit
// of links. Refused, any link on the way is ELOOP (RESOLVE_NO_SYMLINKS and
// O_NOFOLLOW; an O_PATH | O_NOFOLLOW open of a link opens the link itself).
// Where openat2 does not serve the place, the walk: "." skipped, ".." refused
// (EXDEV), no link followed whatever `links` says, ELOOP or ENOTDIR at one.
// Otherwise the system's error.
std::expected<process::UniqueFd, std::error_code> open_in_place(const OpenedPlace& place,
                                                                const std::filesystem::path& rest, int flags,
                                                                LinksBeneath links);

// Opens `path` with open(2) `flags` (O_CLOEXEC and O_NOFOLLOW added) beneath
// `root`, both absolute and `path` lying in `root` by whole components, with
// no link followed anywhere: open_place, then open_in_place refusing links.
// EXDEV when `path` does not lie in `root` or steps through "." or "..".
std::expected<process::UniqueFd, std::error_code> open_beneath(const std::filesystem::path& root,
                                                               const std::filesystem::path& path, int flags);

// The same by the walk alone, as where openat2 cannot be used.
std::expected<process::UniqueFd, std::error_code> open_beneath_by_walk(const std::filesystem::path& root,
                                                                       const std::filesystem::path& path, int flags);

// The absolute path the kernel names an open file by now (its link under
// /proc/self/fd). A file removed since ends in " (deleted)", so a caller
// that goes on by the path opens it again and compares.
std::expected<std::filesystem::path, std::error_code> descriptor_path(int fd);

#ifdef TOVALO_TEST_SEAMS
// Test builds only: while alive, every openat2 call fails with `error`, as on
// a system that refuses it that way.
class ScopedOpenat2RefusalForTests {
public:
    explicit ScopedOpenat2RefusalForTests(int error);
    ~ScopedOpenat2RefusalForTests();
    ScopedOpenat2RefusalForTests(const ScopedOpenat2RefusalForTests&) = delete;
    ScopedOpenat2RefusalForTests& operator=(const ScopedOpenat2RefusalForTests&) = delete;

private:
    int previous_;
};
#endif

} // namespace tovalo::platform::fs
