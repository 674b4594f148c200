/*
 * Turns a watch request into a checked target and later decides which changed paths its events
 * name. Resolving notes whether the path was absolute, resolves it for reading, then inspects it
 * on the blocking pool. The resulting root, label and absolute flag are what the payload step
 * later uses to filter paths and to write them as the caller did, relative to the project or in
 * full.
 */
#include "commands/filesystem/runtime/file_watcher/target.hpp"
#include "utils/numbers/saturating.hpp"

#include "commands/filesystem/content/path_resolution.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "utils/paths/components.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

namespace tovalo::commands::filesystem::runtime::file_watcher {

namespace fs = std::filesystem;
namespace async = platform::async;

namespace {

// Drops the last component, so "/p/a.txt" gives "/p". A path that is empty or does not end in a
// normal name has no parent here.
std::optional<fs::path> parent_of(const fs::path& path) {
    auto components = utils::paths::path_components(path);
    if (components.empty() || components.back().kind != utils::paths::PathComponent::Kind::Normal)
        return std::nullopt;
    components.pop_back();
    return utils::paths::path_from_components(components);
}

struct Inspected {
    bool exists = false;
    mode_t mode = 0;
    std::string error;
};

// Follows symbolic links, as the target is whatever the path leads to.
Inspected inspect(const fs::path& path) {
    struct stat st {};
    // Any failure of stat counts as not existing, a denied permission included; the error text
    // tells them apart.
    if (::stat(path.c_str(), &st) != 0) return {false, 0, std::system_category().message(errno)};
    return {true, st.st_mode, {}};
}

// The blocking part of a file target, after the path was resolved for reading.
Result<WorkspaceFileWatchTarget> file_target(fs::path resolved, std::optional<std::string> project_directory,
                                             bool path_was_absolute) {
    const auto info = inspect(resolved);
    if (!info.exists) return Err(AppError::file_system_error(fmt::format("Failed to inspect file: {}", info.error)));
    if (!S_ISREG(info.mode)) return Err(AppError::validation_error("Watch target must be a file"));
    auto parent = parent_of(resolved);
    if (!parent) return Err(AppError::validation_error("Watch target must have a parent directory"));
    WorkspaceFileWatchTarget target;
    target.kind = WorkspaceFileWatchTargetKind::File;
    // Optional for a file: without a usable project directory the label is simply the full path.
    target.project_root = canonical_project_root(project_directory);
    target.label = normalized_watch_path_label(resolved, path_was_absolute ? std::nullopt : target.project_root);
    // The parent is watched rather than the file, so the watch also sees the file being removed
    // and created again.
    target.watch_root = std::move(*parent);
    target.path = std::move(resolved);
    target.path_was_absolute = path_was_absolute;
    return target;
}

Result<WorkspaceFileWatchTarget> directory_target(fs::path resolved, std::optional<std::string> project_directory,
                                                  bool path_was_absolute) {
    const auto info = inspect(resolved);
    if (!info.exists)
        return Err(AppError::file_system_error(fmt::format("Failed to inspect directory: {}", info.error)));
    if (!S_ISDIR(info.mode)) return Err(AppError::validation_error("Watch target must be a directory"));
    // Unlike for a file, a missing root is an error, because the containment check below depends
    // on it.
    auto root = canonical_project_root(project_directory);
    if (!root) return Err(AppError::security_error("Invalid project directory"));
    std::error_code ec;
    auto canonical = fs::canonical(resolved, ec);
    if (ec) return Err(AppError::file_system_error(fmt::format("Failed to resolve directory: {}", ec.message())));
    // Checked on the canonical form: a link inside the project may lead out of it.
    if (!utils::paths::path_starts_with(canonical, *root))
        return Err(AppError::security_error("Directory watch target must be inside the selected project"));
    WorkspaceFileWatchTarget target;
    target.kind = WorkspaceFileWatchTargetKind::Directory;
    // The label must be built before root and canonical are moved from below.
    target.label = normalized_watch_path_label(canonical, path_was_absolute ? std::nullopt : root);
    target.project_root = std::move(root);
    target.watch_root = canonical;
    target.path = std::move(canonical);
    target.path_was_absolute = path_was_absolute;
    return target;
}

async::Task<Result<WorkspaceFileWatchTarget>> finish_on_pool(WorkspaceFileWatchTargetKind kind, fs::path resolved,
                                                             std::optional<std::string> project_directory,
                                                             bool path_was_absolute) {
    auto work = [kind, resolved = std::move(resolved), project_directory = std::move(project_directory),
                 path_was_absolute]() {
        return kind == WorkspaceFileWatchTargetKind::File
                   ? file_target(resolved, project_directory, path_was_absolute)
                   : directory_target(resolved, project_directory, path_was_absolute);
    };
    return async::spawn_blocking(std::move(work));
}

} // namespace

std::optional<WorkspaceFileWatchTargetKind> parse_target_kind(std::string_view text) {
    if (text == "file") return WorkspaceFileWatchTargetKind::File;
    if (text == "directory") return WorkspaceFileWatchTargetKind::Directory;
    return std::nullopt;
}

std::string_view target_kind_text(WorkspaceFileWatchTargetKind kind) {
    return kind == WorkspaceFileWatchTargetKind::File ? "file" : "directory";
}

std::optional<fs::path> canonical_project_root(const std::optional<std::string>& project_directory) {
    // A path with an embedded NUL would be cut short at the system call and name another
    // directory.
    if (!project_directory || project_directory->find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    auto canonical = fs::canonical(fs::path(*project_directory), ec);
    if (ec) return std::nullopt;
    return canonical;
}

std::string normalized_path_display(const fs::path& path) {
    std::string text = platform::text::from_utf8_lossy(path.native());
    std::replace(text.begin(), text.end(), '\\', '/');
    // Empty when the project root itself is watched: "/p" without its prefix "/p" leaves nothing,
    // shown as ".".
    return text.empty() ? std::string(".") : text;
}

std::string normalized_watch_path_label(const fs::path& path, const std::optional<fs::path>& root) {
    if (root) {
        if (auto rest = utils::paths::strip_path_prefix(path, *root)) return normalized_path_display(*rest);
    }
    return normalized_path_display(path);
}

async::Task<Result<WorkspaceFileWatchTarget>> WorkspaceFileWatchTarget::resolve(
    WorkspaceFileWatchTargetKind kind, std::string path, std::optional<std::string> project_directory) {
    // Noted before resolving, since the resolved path no longer shows how the caller wrote it.
    const bool path_was_absolute = fs::path(std::string(utils::text::trim(path))).is_absolute();
    if (kind == WorkspaceFileWatchTargetKind::Directory && !project_directory)
        co_return Err(AppError::validation_error("Project directory is required"));
    auto resolution = co_await content::resolve_file_read_path(path, project_directory);
    auto resolved = CO_TRY(std::move(resolution));
    auto finished = co_await finish_on_pool(kind, std::move(resolved), std::move(project_directory), path_was_absolute);
    co_return finished;
}

// An empty result that is not truncated tells the caller to send no event.
PayloadChangedPaths changed_paths_for_payload(const WorkspaceFileWatchTarget& target,
                                              const std::vector<fs::path>& changed, bool overflowed) {
    // The list is incomplete. A directory reports truncation without paths, while a file needs
    // only its own label, which loses nothing.
    if (overflowed) {
        if (target.kind == WorkspaceFileWatchTargetKind::Directory) return {{}, true};
        return {{target.label}, false};
    }
    if (target.kind == WorkspaceFileWatchTargetKind::File) {
        if (changed.empty()) return {{target.label}, false};
        const auto own_parent = parent_of(target.path);
        for (const auto& path : changed) {
            if (utils::paths::paths_equal(path, target.path)) return {{target.label}, false};
            // A change to any direct neighbour counts too: for the target "/p/a.txt", a change to
            // "/p/a.tmp" reports the label of a.txt.
            const auto parent = parent_of(path);
            if (parent && own_parent && utils::paths::paths_equal(*parent, *own_parent))
                return {{target.label}, false};
            if (!parent && !own_parent) return {{target.label}, false};
        }
        return {};
    }
    // With root "/p" and a target given as "src", a change is reported as "src/a.c"; given as
    // "/p/src", it is "/p/src/a.c".
    const bool strip_root = target.project_root && !target.path_was_absolute;
    std::set<std::string> seen;
    PayloadChangedPaths result;
    std::size_t total = 0;
    for (const auto& path : changed) {
        if (!utils::paths::path_starts_with(path, target.path)) continue;
        std::string text = normalized_watch_path_label(path, strip_root ? target.project_root : std::nullopt);
        // Repeats are skipped before the limits are checked, so a file written many times counts
        // once.
        if (!seen.insert(text).second) continue;
        // Over either limit the whole list is given up, so a receiver does not take a partial list
        // for a complete one.
        if (result.paths.size() >= kMaxPayloadPaths) return {{}, true};
        total = utils::numbers::saturating_add(total, text.size());
        if (total > kMaxPayloadPathBytes) return {{}, true};
        result.paths.push_back(std::move(text));
    }
    // A notification without paths is reported as a change of the target itself. If paths came but
    // none lay inside the target, the result stays empty.
    if (changed.empty() && result.paths.empty()) return {{target.label}, false};
    return result;
}

} // namespace tovalo::commands::filesystem::runtime::file_watcher
