#include "platform/fs/beneath.hpp"

#include <fcntl.h>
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

std::error_code beneath_last_error() { return {errno, std::generic_category()}; }
std::error_code beneath_error(std::errc code) { return std::make_error_code(code); }

// The names of `path` below `root`, by whole components; none when it does
// not lie there or steps through "." or "..".
std::optional<std::vector<std::string>> beneath_names(const stdfs::path& root, const stdfs::path& path) {
    if (!root.is_absolute() || !path.is_absolute()) return std::nullopt;
    auto at = path.begin();
    for (const auto& part : root) {
        if (part.empty()) continue;  // a trailing separator
        if (at == path.end() || *at != part) return std::nullopt;
        ++at;
    }
    std::vector<std::string> names;
    for (; at != path.end(); ++at) {
        if (at->empty()) continue;
        if (*at == "." || *at == "..") return std::nullopt;
        names.push_back(at->native());
    }
    return names;
}

std::vector<std::string> absolute_names(const stdfs::path& path) {
    std::vector<std::string> names;
    for (const auto& part : path.relative_path())
        if (!part.empty()) names.push_back(part.native());
    return names;
}

#ifdef TOVALO_TEST_SEAMS
std::atomic<int> g_openat2_refusal_for_tests{0};
#endif

long openat2_call(int dir, const char* path, int flags, std::uint64_t resolve) {
#ifdef TOVALO_TEST_SEAMS
    if (const int refusal = g_openat2_refusal_for_tests.load(); refusal != 0) {
        errno = refusal;
        return -1;
    }
#endif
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

// What openat2 answers where it cannot be used at all, whatever the path: a
// kernel without it (ENOSYS), a seccomp profile or sandbox that refuses system
// calls it does not know (EPERM, or ENOSYS), a kernel that knows the call but
// not the flags or resolve bits asked for (EINVAL), or not the size of the
// request (E2BIG). Asked first of the root, which is opened with O_PATH: no
// refusal of a path by its permissions or its kind takes these forms there.
bool openat2_unavailable(int error) {
    return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG;
}

int openat_retrying(int dir, const char* path, int flags) {
    for (;;) {
        const int fd = ::openat(dir, path, flags);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

} // namespace

std::expected<UniqueFd, std::error_code> open_beneath(const stdfs::path& root, const stdfs::path& path, int flags) {
    const auto names = beneath_names(root, path);
    if (!names) return std::unexpected(beneath_error(std::errc::cross_device_link));
    const long root_fd = openat2_retrying(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_SYMLINKS);
    if (root_fd < 0) {
        if (openat2_unavailable(errno)) return open_beneath_by_walk(root, path, flags);
        return std::unexpected(beneath_last_error());
    }
    const UniqueFd base(static_cast<int>(root_fd));
    std::string rest;
    for (const auto& name : *names) {
        if (!rest.empty()) rest += '/';
        rest += name;
    }
    if (rest.empty()) rest = ".";
    const long fd = openat2_retrying(base.get(), rest.c_str(), flags | O_CLOEXEC | O_NOFOLLOW,
                                     RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (fd < 0) return std::unexpected(beneath_last_error());
    return UniqueFd(static_cast<int>(fd));
}

std::expected<UniqueFd, std::error_code> open_beneath_by_walk(const stdfs::path& root, const stdfs::path& path,
                                                              int flags) {
    const auto rest = beneath_names(root, path);
    if (!rest) return std::unexpected(beneath_error(std::errc::cross_device_link));
    std::vector<std::string> names = absolute_names(root);
    names.insert(names.end(), rest->begin(), rest->end());
    UniqueFd at(openat_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) return std::unexpected(beneath_last_error());
    if (names.empty()) {
        UniqueFd whole(openat_retrying(at.get(), ".", flags | O_CLOEXEC | O_NOFOLLOW));
        if (!whole) return std::unexpected(beneath_last_error());
        return whole;
    }
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        // O_PATH with O_NOFOLLOW opens a link itself, which O_DIRECTORY then refuses.
        UniqueFd next(openat_retrying(at.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(beneath_last_error());
        at = std::move(next);
    }
    UniqueFd last(openat_retrying(at.get(), names.back().c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
    if (!last) return std::unexpected(beneath_last_error());
    return last;
}

#ifdef TOVALO_TEST_SEAMS
ScopedOpenat2RefusalForTests::ScopedOpenat2RefusalForTests(int error)
    : previous_(g_openat2_refusal_for_tests.exchange(error)) {}

ScopedOpenat2RefusalForTests::~ScopedOpenat2RefusalForTests() { g_openat2_refusal_for_tests.store(previous_); }
#endif

} // namespace tovalo::platform::fs
