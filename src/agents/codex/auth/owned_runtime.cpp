/*
 * Builds the folder tree of a Codex runtime and returns its canonical paths, with each failure
 * reported as a config error. The factory methods end in from_app_local_data_dir_for_profiles,
 * which makes the "codex" root first and then goes down one folder at a time. Each step starts
 * from the canonical path the previous one returned, so parents have to be made before their
 * children.
 */
#include "agents/codex/auth/owned_runtime.hpp"

#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace tovalo::agents::codex::auth::owned_runtime {

namespace fs = std::filesystem;

namespace {

AppError owned_runtime_error(std::string text) { return AppError::config_error(std::move(text)); }

// Names the link and what to do: the Codex homes are kept in folders of
// their own, never in what a link leads to.
AppError owned_runtime_symlink_error(const fs::path& link) {
    return owned_runtime_error(fmt::format(
        "Owned Codex runtime contains a symlink or reparse-point: {} is a symbolic link. Replace it by the folder it "
        "points to (or move it away, which makes a new folder there) and start Tovalo again.",
        link.string()));
}

// Resolves links and relative parts through the file system, so the path must already exist. The
// error_code overload turns a failure into a Result instead of an exception, and `what` only names
// the folder's role in the message.
Result<fs::path> canonical_owned_directory(const fs::path& path, std::string_view what) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return Err(owned_runtime_error(fmt::format("Could not canonicalize owned Codex {}: {}", what, ec.message())));
    return canonical;
}

// Whole components: "/a/bc" does not start with "/a/b".
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
    // Walks both paths in step: "/a/b/home" starts with "/a/b", and a path starts with itself, but
    // "/a" does not start with "/a/b" because it runs out first.
    auto it = path.begin();
    for (const auto& part : prefix) {
        if (it == path.end() || *it != part) return false;
        ++it;
    }
    return true;
}

} // namespace

// Checks or creates one level at a time: "/d/codex" examines "/d", then "/d/codex". A failure part
// way leaves the folders made so far in place.
Result<fs::path> ensure_directory_without_symlink(const fs::path& path) {
    fs::path so_far;
    for (const auto& component : path) {
        if (component == path.root_name() || component == path.root_directory()) {
            so_far /= component;
            continue;
        }
        // A ".." would step back out of the folder just examined, so the path is refused rather
        // than normalized.
        if (component == "." || component == "..") {
            return Err(owned_runtime_error("Owned Codex runtime path contains an invalid component."));
        }
        // A trailing separator yields an empty last component: nothing to examine.
        if (component.empty()) continue;
        so_far /= component;
        struct stat info {};
        // lstat describes the link itself where stat would follow it, so a link to a real folder
        // is still refused. A dangling link is found here too and never reaches mkdir.
        if (::lstat(so_far.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) continue;
            if (S_ISLNK(info.st_mode)) return Err(owned_runtime_symlink_error(so_far));
            return Err(owned_runtime_error("Owned Codex runtime path component is not a directory."));
        }
        // Saved at once, because building the message makes calls that may change errno. Only
        // ENOENT means the folder can be created; a permission error, for example, ends the walk.
        const int inspect_errno = errno;
        if (inspect_errno != ENOENT) {
            return Err(owned_runtime_error(fmt::format("Could not inspect owned Codex directory {}: {}",
                                                       so_far.string(), std::strerror(inspect_errno))));
        }
        // The process umask reduces this mode. The parent exists by now, since the loop has
        // already passed it.
        if (::mkdir(so_far.c_str(), 0777) != 0) {
            const int create_errno = errno;
            return Err(owned_runtime_error(fmt::format("Could not create owned Codex directory {}: {}",
                                                       so_far.string(), std::strerror(create_errno))));
        }
    }
    return canonical_owned_directory(path, "directory");
}

Result<fs::path> ensure_child_directory(const fs::path& parent, std::string_view name) {
    const fs::path child_path = parent / fs::path(std::string(name));
    TRY(ensure_directory_without_symlink(child_path));
    auto child = TRY(canonical_owned_directory(child_path, "directory"));
    auto canonical_parent = TRY(canonical_owned_directory(parent, "parent directory"));
    // Requires the child to sit directly in the parent. With parent "/d/profiles", the name "a/b"
    // resolves to "/d/profiles/a/b", whose parent is "/d/profiles/a", so it is refused; an empty
    // name resolves to the parent itself and fails as well.
    if (!child.has_parent_path() || child.parent_path().compare(canonical_parent) != 0) {
        return Err(owned_runtime_error(fmt::format(
            "Owned Codex runtime contains a symlink or reparse-point escape: {} leads to {}, outside {}.",
            child_path.string(), child.string(), canonical_parent.string())));
    }
    return child;
}

// For data folder "/d", storage id "a" and execution id "b", the homes are
// "/d/codex/profiles/a/home" and "/d/codex/profiles/b/home", and the working folder is
// "/d/codex/sidecar-cwd".
Result<AppOwnedCodexRuntime> AppOwnedCodexRuntime::from_app_local_data_dir_for_profiles(
    const fs::path& app_local_data_dir, std::string_view storage_profile_id, std::string_view execution_profile_id) {
    // A relative path would make the folders depend on the process's current directory.
    if (!app_local_data_dir.is_absolute()) {
        return Err(owned_runtime_error("Tovalo application data directory must be absolute."));
    }
    auto codex_root = TRY(ensure_directory_without_symlink(app_local_data_dir / "codex"));
    auto profiles = TRY(ensure_child_directory(codex_root, "profiles"));
    auto storage_profile_root = TRY(ensure_child_directory(profiles, storage_profile_id));
    auto storage_home = TRY(ensure_child_directory(storage_profile_root, "home"));
    // When both ids are equal, these two calls find the folders made just above and return the
    // same home.
    auto execution_profile_root = TRY(ensure_child_directory(profiles, execution_profile_id));
    auto execution_home = TRY(ensure_child_directory(execution_profile_root, "home"));
    auto sidecar_cwd = TRY(ensure_child_directory(codex_root, "sidecar-cwd"));
    if (!starts_with_components(storage_home, codex_root) || !starts_with_components(sidecar_cwd, codex_root)) {
        return Err(owned_runtime_error("Owned Codex runtime escapes the Tovalo application data directory."));
    }
    return AppOwnedCodexRuntime{std::string(storage_profile_id), std::string(execution_profile_id),
                                std::move(storage_profile_root), std::move(storage_home), std::move(execution_home),
                                std::move(sidecar_cwd)};
}

Result<AppOwnedCodexRuntime> AppOwnedCodexRuntime::for_storage_and_execution_profiles(
    const platform::shell::AppHandle& app, std::string_view storage_profile_id, std::string_view execution_profile_id) {
    // The shell's folders are resolved once at start-up and cannot fail here.
    return from_app_local_data_dir_for_profiles(app.directories().local_data, storage_profile_id,
                                                execution_profile_id);
}

Result<AppOwnedCodexRuntime> AppOwnedCodexRuntime::for_profile(const platform::shell::AppHandle& app,
                                                               std::string_view profile_id) {
    // A profile that runs on its own storage is the pair of its id with itself.
    return for_storage_and_execution_profiles(app, profile_id, profile_id);
}

} // namespace tovalo::agents::codex::auth::owned_runtime
