/*
 * Opens files and folders below a root folder, so that neither ".." nor a link leads the lookup
 * out of it. open_place opens the root and records whether openat2 works; open_in_place resolves
 * the remaining names from that descriptor, with a single openat2 call or else with one openat per
 * name. open_beneath first compares the two paths as text and then runs both steps, while
 * open_beneath_by_walk goes name by name from "/". Failures come back as error codes, mostly taken
 * from errno.
 */
#include "platform/fs/beneath.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::fs {

namespace {

namespace stdfs = std::filesystem;
using process::UniqueFd;

// Has to run straight after the failed call, since a later call may overwrite errno.
std::error_code beneath_last_error() { return {errno, std::generic_category()}; }
std::error_code beneath_error(std::errc code) { return std::make_error_code(code); }

// The names of `path` below `root`, by whole components; none when it does
// not lie there or steps through "." or "..".
std::optional<std::vector<std::string>> beneath_names(const stdfs::path& root, const stdfs::path& path) {
    if (!root.is_absolute() || !path.is_absolute()) return std::nullopt;
    auto at = path.begin();
    for (const auto& part : root) {
        if (part.empty()) continue;  // a trailing separator
        // Whole components are compared, as text and without touching the disk: below "/srv/data",
        // "/srv/data/a/b" gives "a" and "b", while "/srv/database/a" is refused.
        if (at == path.end() || *at != part) return std::nullopt;
        ++at;
    }
    // Stays empty when the path is the root itself. That is a valid answer, and the callers then
    // open the root.
    std::vector<std::string> names;
    for (; at != path.end(); ++at) {
        if (at->empty()) continue;
        if (*at == "." || *at == "..") return std::nullopt;
        names.push_back(at->native());
    }
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += '/';
        text += name;
    }
    return text;
}

#ifdef TOVALO_TEST_SEAMS
// The errno that openat2_call reports instead of asking the kernel; 0 lets the call through.
std::atomic<int> g_openat2_refusal_for_tests{0};
#endif

long openat2_call(int dir, const char* path, int flags, std::uint64_t resolve) {
#ifdef TOVALO_TEST_SEAMS
    if (const int refusal = g_openat2_refusal_for_tests.load(); refusal != 0) {
        errno = refusal;
        return -1;
    }
#endif
    // Zeroed, which leaves mode at 0: openat2 refuses any other mode when the flags create
    // nothing.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

// Retried on EINTR and EAGAIN: openat2 answers EAGAIN when a rename elsewhere
// raced its lookup under RESOLVE_BENEATH.
long openat2_retrying(int dir, const char* path, int flags, std::uint64_t resolve) {
    for (;;) {
        const long fd = openat2_call(dir, path, flags, resolve);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) return fd;
    }
}

// Asked of a place's root, opened with O_PATH: no refusal of a path by its
// permissions or its kind takes these forms there.
bool openat2_unavailable(int error) {
    // ENOSYS is a kernel without the call, and EPERM is a usual answer of a seccomp filter.
    return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG;
}

int openat_retrying(int dir, const char* path, int flags) {
    for (;;) {
        const int fd = ::openat(dir, path, flags);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// One openat per name from `at`, none following a link: the folders on the
// way with O_PATH | O_DIRECTORY (which refuses a link itself), the last with
// `flags`. No names open `at` itself.
std::expected<UniqueFd, std::error_code> walk_names(int at, const std::vector<std::string>& names, int flags) {
    if (names.empty()) {
        UniqueFd whole(openat_retrying(at, ".", flags | O_CLOEXEC | O_NOFOLLOW));
        if (!whole) return std::unexpected(beneath_last_error());
        return whole;
    }
    // Unset until the first step, so a single name is opened straight from `at`. For "a", "b", "c"
    // this opens a from `at`, b from a, and below the loop c from b. Each folder must stay open
    // until the next one has been opened from it.
    UniqueFd folder;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        UniqueFd next(openat_retrying(folder ? folder.get() : at, names[i].c_str(),
                                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(beneath_last_error());
        folder = std::move(next);
    }
    // A link as the last name makes this fail, except with O_PATH in `flags`, where Linux opens
    // the link itself.
    UniqueFd last(openat_retrying(folder ? folder.get() : at, names.back().c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
    if (!last) return std::unexpected(beneath_last_error());
    return last;
}

std::vector<std::string> absolute_names(const stdfs::path& path) {
    std::vector<std::string> names;
    for (const auto& part : path.relative_path())
        if (!part.empty()) names.push_back(part.native());
    return names;
}

std::expected<UniqueFd, std::error_code> walk_from_root(const std::vector<std::string>& names, int flags) {
    // "/" is the one folder that cannot be a link, so every name after it goes through the walk's
    // check.
    UniqueFd top(openat_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return std::unexpected(beneath_last_error());
    return walk_names(top.get(), names, flags);
}

} // namespace

std::expected<OpenedPlace, std::error_code> open_place(const stdfs::path& root) {
    if (!root.is_absolute()) return std::unexpected(beneath_error(std::errc::cross_device_link));
    const long fd = openat2_retrying(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_SYMLINKS);
    if (fd >= 0) return OpenedPlace{UniqueFd(static_cast<int>(fd)), true};
    // Errors such as ENOENT or ELOOP are openat2's verdict on the path and are final. Only a
    // refusal of the call itself leads on to the walk, and the `false` below makes open_in_place
    // walk as well.
    if (!openat2_unavailable(errno)) return std::unexpected(beneath_last_error());
    auto walked = walk_from_root(absolute_names(root), O_PATH | O_DIRECTORY);
    if (!walked) return std::unexpected(walked.error());
    return OpenedPlace{std::move(*walked), false};
}

std::expected<UniqueFd, std::error_code> open_in_place(const OpenedPlace& place, const stdfs::path& rest, int flags,
                                                       LinksBeneath links) {
    // EXDEV, which openat2 itself answers when RESOLVE_BENEATH stops a lookup, so callers see one
    // code on both routes.
    if (rest.is_absolute()) return std::unexpected(beneath_error(std::errc::cross_device_link));
    // This route follows no link, whatever `links` says, and refuses every "..". openat2 accepts
    // "a/../b", as it stays beneath the folder.
    if (!place.openat2) {
        std::vector<std::string> names;
        for (const auto& part : rest) {
            if (part.empty() || part == ".") continue;
            if (part == "..") return std::unexpected(beneath_error(std::errc::cross_device_link));
            names.push_back(part.native());
        }
        return walk_names(place.fd.get(), names, flags);
    }
    const bool refused = links == LinksBeneath::Refused;
    std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (refused) {
        resolve |= RESOLVE_NO_SYMLINKS;
        // With O_PATH and O_NOFOLLOW together, openat2 opens a final link itself, just as the walk
        // does.
        flags |= O_NOFOLLOW;
    }
    // openat2 fails with ENOENT on an empty path, and open_beneath passes one for the root itself.
    const std::string text = rest.empty() ? std::string(".") : rest.native();
    const long fd = openat2_retrying(place.fd.get(), text.c_str(), flags | O_CLOEXEC, resolve);
    if (fd < 0) return std::unexpected(beneath_last_error());
    return UniqueFd(static_cast<int>(fd));
}

std::expected<UniqueFd, std::error_code> open_beneath(const stdfs::path& root, const stdfs::path& path, int flags) {
    const auto names = beneath_names(root, path);
    if (!names) return std::unexpected(beneath_error(std::errc::cross_device_link));
    auto place = open_place(root);
    if (!place) return std::unexpected(place.error());
    return open_in_place(*place, joined(*names), flags, LinksBeneath::Refused);
}

std::expected<UniqueFd, std::error_code> open_beneath_by_walk(const stdfs::path& root, const stdfs::path& path,
                                                              int flags) {
    const auto rest = beneath_names(root, path);
    if (!rest) return std::unexpected(beneath_error(std::errc::cross_device_link));
    // The root's own names are walked too, so a link in them is refused like one below it: root
    // "/srv" and path "/srv/a" walk "srv", then "a".
    std::vector<std::string> names = absolute_names(root);
    names.insert(names.end(), rest->begin(), rest->end());
    return walk_from_root(names, flags);
}

std::expected<stdfs::path, std::error_code> descriptor_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string text(PATH_MAX + 1, '\0');
    const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
    if (n < 0) return std::unexpected(beneath_last_error());
    // readlink cuts long text without an error and adds no terminator, so a completely filled
    // buffer may hold only part of the path.
    if (static_cast<std::size_t>(n) >= text.size()) return std::unexpected(beneath_error(std::errc::filename_too_long));
    text.resize(static_cast<std::size_t>(n));
    stdfs::path path(std::move(text));
    // Another namespace's file, or a pipe or socket of no folder.
    if (!path.is_absolute()) return std::unexpected(beneath_error(std::errc::no_such_file_or_directory));
    return path;
}

#ifdef TOVALO_TEST_SEAMS
// Keeps the value it replaces, so that nested scopes restore each other's in reverse order.
ScopedOpenat2RefusalForTests::ScopedOpenat2RefusalForTests(int error)
    : previous_(g_openat2_refusal_for_tests.exchange(error)) {}

ScopedOpenat2RefusalForTests::~ScopedOpenat2RefusalForTests() { g_openat2_refusal_for_tests.store(previous_); }
#endif

} // namespace tovalo::platform::fs
