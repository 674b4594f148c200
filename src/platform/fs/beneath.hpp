// Opening a file that a check admitted by its canonical path, without
// following a link anywhere on the way: a folder swapped for a link between
// the check and the open makes the open fail instead of reaching wherever the
// link points. Blocking.
#pragma once

#include "platform/process/child.hpp"

#include <expected>
#include <filesystem>
#include <system_error>

namespace tovalo::platform::fs {

// Opens `path` with open(2) `flags` (O_CLOEXEC and O_NOFOLLOW added) beneath
// `root`, both absolute and `path` lying in `root` by whole components: the
// root's descriptor is opened without following links, then the rest beneath
// it with openat2 and RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; where openat2
// cannot be used (no such call, refused as unknown by a sandbox, flags or
// resolve bits the kernel does not know), open_beneath_by_walk. A refusal of
// the path itself is never retried by the walk. ELOOP or ENOTDIR when a component is
// a link, EXDEV when `path` does not lie in `root`, else the system's error.
std::expected<process::UniqueFd, std::error_code> open_beneath(const std::filesystem::path& root,
                                                               const std::filesystem::path& path, int flags);

// The same by one openat per component, each with O_NOFOLLOW, folders with
// O_DIRECTORY; "." and ".." components are refused (EXDEV).
std::expected<process::UniqueFd, std::error_code> open_beneath_by_walk(const std::filesystem::path& root,
                                                                       const std::filesystem::path& path, int flags);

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
