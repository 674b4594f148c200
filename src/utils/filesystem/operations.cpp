#include "utils/filesystem/operations.hpp"

#include "error/app_error.hpp"
#include "platform/fs/private_file.hpp"

#include "platform/async/runtime.hpp"
#include "platform/fs/home_dir.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/log/log.hpp"
#include "utils/locking/manager.hpp"
#include "utils/paths/components.hpp"
#include "utils/paths/operations.hpp"
#include "utils/statics/process_statics.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::utils::filesystem {

namespace async = platform::async;
namespace fs = std::filesystem;
using paths::PathComponent;

namespace {

constexpr std::string_view kLogTarget = "app::utils::filesystem::operations";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Truncate and write: for an existing file the atomic form cannot replace.
Result<void> overwrite_in_place(const fs::path& target, std::span<const std::uint8_t> bytes,
                                const std::function<Result<void>(int)>& fail) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    if (!platform::fs::detail::write_all(fd, bytes) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    if (::close(fd) != 0) return fail(errno);
    return {};
}

// Links followed while judging or writing one path before it counts as a loop
// (the kernel's own limit).
constexpr int kMaxLinkHops = 40;

// Where a write to `path` lands: through symbolic links, to the end of a chain
// of links even when its last link points to a file not made yet. A loop, or a
// chain longer than the kernel would follow, is ELOOP.
Result<fs::path> write_target(const fs::path& path, const std::function<Result<void>(int)>& fail) {
    fs::path target = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno == ENOENT) return target;
            return Err(fail(errno).error());
        }
        if (!S_ISLNK(st.st_mode)) return target;
        if (hops >= kMaxLinkHops) return Err(fail(ELOOP).error());
        std::error_code ec;
        const fs::path to = fs::read_symlink(target, ec);
        if (ec) return Err(fail(ec.value()).error());
        target = to.is_absolute() ? to : target.parent_path() / to;
    }
}

// Temp file, flush, rename: the target is replaced whole or not at all.
Result<void> replace_file_contents(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const std::function<Result<void>(int)> fail = [&](int err) -> Result<void> {
        return Err(AppError::file_system_error(fmt::format("Failed to write file {}: {}", error::cap_input(path.string()), errno_text(err))));
    };

    // Write beside the file a symbolic link points to, so the link stays a link.
    const fs::path target = TRY(write_target(path, fail));

    struct stat existing {};
    const bool exists = ::lstat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return fail(EISDIR);
    // A FIFO, socket or device is not replaced by a regular file (and a FIFO
    // is never opened, which could block the writer).
    if (exists && !S_ISREG(existing.st_mode)) {
        return Err(AppError::file_system_error(
            fmt::format("Failed to write file {}: the target exists and is not a regular file", error::cap_input(path.string()))));
    }

    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::path temp;
    int fd = -1;
    int create_error = EEXIST;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // A short name of its own: the target's name may already be near the limit.
        temp = dir / fmt::format(".tovalo-tmp-{}", locking::FileLockId::generate().value.substr(0, 8));
        // 0666 under the umask for a new file, as a plain create would give;
        // an existing file's mode is copied below.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) {
            create_error = errno;
            break;
        }
    }
    if (fd < 0) {
        // No new file can be made in that folder (read-only, say), but an
        // existing file may still be writable.
        if (exists && create_error != EEXIST) return overwrite_in_place(target, bytes, fail);
        return fail(create_error);
    }

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(err);
    };

    if (exists) {
        struct stat fresh {};
        if (::fstat(fd, &fresh) != 0) return abandon(errno);
        // chown first: it clears set-id bits, which the chmod then restores.
        if ((fresh.st_uid != existing.st_uid || fresh.st_gid != existing.st_gid) &&
            ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            // Another user's file that we may write: a replacement would take
            // it over, so it is written in place.
            if (err == EPERM) return overwrite_in_place(target, bytes, fail);
            return fail(err);
        }
        if (::fchmod(fd, existing.st_mode & 07777) != 0) return abandon(errno);
    }
    if (const int err = platform::fs::detail::fill_and_rename(fd, temp, bytes, target); err != 0) return fail(err);
    // Make the rename itself durable; a failure here leaves the new content in place.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

// The per-user folder rule, with this operation's own failure text.
std::optional<std::string> env_non_empty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> last_normal_component(const fs::path& path) {
    const auto comps = paths::path_components(path);
    if (comps.empty() || comps.back().kind != PathComponent::Kind::Normal) return std::nullopt;
    return comps.back().name;
}

Result<void> invalid(std::string text) { return Err(AppError::invalid_path(std::move(text))); }

} // namespace

bool path_exists_blocking(const fs::path& path) {
    if (paths::contains_nul(path)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

async::Task<bool> path_exists(fs::path path) {
    // Named callables: GCC 12 mishandles lambda temporaries inside co_await.
    auto work = [path] { return path_exists_blocking(path); };
    const bool exists = co_await async::spawn_blocking(std::move(work));
    co_return exists;
}

Result<void> create_directory_blocking(const fs::path& path) {
    if (paths::contains_nul(path)) return Err(paths::nul_in_path_error(path));
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return Err(AppError::file_system_error(fmt::format("Failed to create directory {}: {}", error::cap_input(path.string()), ec.message())));
    return {};
}

async::Task<Result<void>> create_directory(fs::path path) {
    auto work = [path] { return create_directory_blocking(path); };
    auto result = co_await async::spawn_blocking(std::move(work));
    co_return result;
}

async::Task<Result<void>> write_bytes_to_file(fs::path path, std::vector<std::uint8_t> bytes) {
    if (paths::contains_nul(path)) co_return Err(paths::nul_in_path_error(path));
    auto manager = utils::statics::file_lock_manager();
    if (!manager) co_return Err(AppError::internal_error("FileLockManager not initialized"));
    auto guard = co_await manager->acquire(path, locking::LockMode::Write);
    if (!guard) co_return Err(std::move(guard).error());
    // The job owns the path, the bytes and the lock: if this coroutine is
    // cancelled, the write already under way keeps its data and its lock.
    auto work = [path, bytes = std::move(bytes), guard = std::move(*guard)]() -> Result<void> {
        if (path.has_parent_path()) TRY(create_directory_blocking(path.parent_path()));
        return replace_file_contents(path, bytes);
    };
    auto result = co_await async::spawn_blocking(std::move(work));
    co_return result;
}

fs::path system_temp_dir() { return platform::fs::system_temp_dir(); }

Result<fs::path> get_app_temp_dir_blocking() {
    fs::path temp = TRY(platform::fs::app_temp_dir());
    LOG_INFO(kLogTarget, "Application temp directory: {}", temp.string());
    return temp;
}

async::Task<Result<fs::path>> get_app_temp_dir() {
    auto work = [] { return get_app_temp_dir_blocking(); };
    auto result = co_await async::spawn_blocking(std::move(work));
    co_return result;
}

Result<std::string> get_home_directory() {
    const std::optional<fs::path> home = platform::fs::home_dir();
    if (!home) return Err(AppError::file_system_error("Could not determine home directory"));
    auto canonical = TRY(paths::normalize_path(*home));
    return text::from_utf8_lossy(canonical.native());
}

bool is_binary_file_fast(const fs::path& path) {
    const auto name = last_normal_component(path);
    if (!name) return false;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = text::from_utf8_lossy(std::string_view(*name).substr(dot + 1));
    // Unicode lower-casing of the extension: only U+212A (KELVIN SIGN) lowers
    // to an ASCII letter, so it and ASCII are all that can reach the set.
    std::string lowered;
    lowered.reserve(ext.size());
    for (std::size_t i = 0; i < ext.size(); ++i) {
        if (ext.compare(i, 3, "\xE2\x84\xAA") == 0) {
            lowered.push_back('k');
            i += 2;
            continue;
        }
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        lowered.push_back(c);
    }
    return utils::statics::binary_extensions().contains(lowered);
}

void push_unique_path(std::vector<fs::path>& paths_list, fs::path path) {
    for (const auto& existing : paths_list)
        if (paths::paths_equal(existing, path)) return;
    paths_list.push_back(std::move(path));
}

namespace {

Result<void> judge_within(const fs::path& root, const fs::path& candidate, const std::string& shown, int hops) {
    const auto escapes = [&] { return invalid(fmt::format("Path '{}' escapes the project directory via '..'", shown)); };
    const auto outside = [&] {
        return invalid(fmt::format("Path '{}' is outside the project directory '{}'", shown, error::cap_input(root.string())));
    };
    std::error_code ec;
    const fs::path canonical = fs::canonical(candidate, ec);
    if (!ec) {
        if (paths::path_starts_with(canonical, root)) return {};
        return outside();
    }

    // The candidate does not exist (yet): judge it by its nearest existing ancestor.
    const auto comps = paths::path_components(candidate);
    for (std::size_t k = comps.size(); k > 0; --k) {
        const std::vector<PathComponent> head(comps.begin(), comps.begin() + static_cast<std::ptrdiff_t>(k));
        const fs::path ancestor = paths::path_from_components(head);
        struct stat st {};
        if (::stat(ancestor.c_str(), &st) != 0) {
            // A symbolic link to something not made yet: creating through it
            // lands where it points, so that place decides.
            struct stat lst {};
            if (::lstat(ancestor.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) continue;
            if (hops >= kMaxLinkHops) return outside();
            fs::path target = fs::read_symlink(ancestor, ec);
            if (ec) return outside();
            if (target.is_relative()) target = ancestor.parent_path() / target;
            for (std::size_t j = k; j < comps.size(); ++j) {
                if (comps[j].kind == PathComponent::Kind::ParentDir) target /= "..";
                else if (comps[j].kind == PathComponent::Kind::Normal) target /= comps[j].name;
            }
            if (!judge_within(root, target, shown, hops + 1)) return outside();
            return {};
        }
        const fs::path canonical_ancestor = fs::canonical(ancestor, ec);
        if (ec)
            return invalid(fmt::format("Cannot validate path '{}' because ancestor '{}' is inaccessible: {}", shown,
                                       error::cap_input(ancestor.string()), ec.message()));
        if (!paths::path_starts_with(canonical_ancestor, root)) return outside();
        // ".." below a folder that does not exist yet would be resolved later,
        // once that folder exists, and may climb out of the project then.
        for (std::size_t j = k; j < comps.size(); ++j)
            if (comps[j].kind == PathComponent::Kind::ParentDir) return escapes();
        return {};
    }
    return invalid(fmt::format("Cannot validate path '{}' because no existing ancestor was found", shown));
}

} // namespace

Result<void> ensure_path_within_project(const fs::path& project_directory, const fs::path& path) {
    if (paths::contains_nul(project_directory)) return Err(paths::nul_in_path_error(project_directory));
    if (paths::contains_nul(path)) return Err(paths::nul_in_path_error(path));
    std::error_code ec;
    const fs::path root = fs::canonical(project_directory, ec);
    if (ec) return invalid(fmt::format("Invalid project directory {}: {}", error::cap_input(project_directory.string()), ec.message()));

    // Quoted in refusals: cut as outside input is.
    const std::string shown = error::cap_input(path.string());
    const auto escapes = [&] { return invalid(fmt::format("Path '{}' escapes the project directory via '..'", shown)); };

    if (path.is_relative()) {
        long depth = 0;
        for (const auto& c : paths::path_components(path)) {
            switch (c.kind) {
            case PathComponent::Kind::CurDir: break;
            case PathComponent::Kind::Normal: ++depth; break;
            case PathComponent::Kind::ParentDir:
                if (depth == 0) return escapes();
                --depth;
                break;
            case PathComponent::Kind::Root: return invalid(fmt::format("Invalid relative path '{}'", shown));
            }
        }
    }

    return judge_within(root, path.is_absolute() ? path : root / path, shown, 0);
}

bool is_path_under_allowed_temp_root(const fs::path& path) {
    if (path.is_relative()) return false;
    std::vector<fs::path> roots;
    push_unique_path(roots, system_temp_dir());
    for (const char* name : {"TMPDIR", "TEMP", "TMP"})
        if (auto v = env_non_empty(name)) push_unique_path(roots, fs::path(*v));
    for (const char* fixed : {"/tmp", "/private/tmp", "/var/tmp"}) push_unique_path(roots, fs::path(fixed));
    for (const auto& root : roots)
        if (ensure_path_within_project(root, path)) return true;
    return false;
}

} // namespace tovalo::utils::filesystem
