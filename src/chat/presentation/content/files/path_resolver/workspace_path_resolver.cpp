/*
 * Turns a project directory into a canonical root and maps paths onto it. The factory does its
 * checks once and the constructor is private, so the member functions can rely on a root that is
 * not empty and has no trailing "/". Relative paths go through the textual
 * normalize_workspace_file_path and then a look at the disk in resolve_path. Absolute paths given
 * to resolve_existing_file_path are made canonical first and then compared with the root.
 * Failures, including file-system errors, come back as an empty optional.
 */
#include "chat/presentation/content/files/path_resolver/workspace_path_resolver.hpp"

#include "chat/presentation/content/files/path_resolver/path_syntax.hpp"
#include "platform/fs/home_dir.hpp"
#include "utils/filesystem/sensitive_paths.hpp"
#include "utils/paths/components.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tovalo::chat::presentation::content::files::path_resolver {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
    std::string text = utils::text::from_utf8_lossy(path.native());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

} // namespace

std::optional<WorkspacePathResolver> WorkspacePathResolver::from_project_directory(
    const std::optional<std::string>& directory) {
    std::optional<std::string> home;
    if (auto platform_home = platform::fs::home_dir()) home = platform_home->native();
    return from_project_directory(directory, home);
}

std::optional<WorkspacePathResolver> WorkspacePathResolver::from_project_directory(
    const std::optional<std::string>& directory, const std::optional<std::string>& home) {
    if (!directory) return std::nullopt;
    const fs::path trimmed(std::string(utils::text::trim(*directory)));
    if (trimmed.empty()) return std::nullopt;
    // This check and the next need the path as it was given. canonical below replaces links and
    // ".." with their targets, so after it there would be nothing of them left to find.
    if (home && utils::filesystem::is_path_lexically_under_sensitive_home_path_for_home(trimmed, fs::path(*home))) {
        return std::nullopt;
    }
    if (utils::filesystem::path_has_unsafe_resolution_component(trimmed)) return std::nullopt;
    std::error_code error;
    // Fails for a path that does not exist, so such a directory gives no resolver.
    const fs::path canonical = fs::canonical(trimmed, error);
    if (error) return std::nullopt;
    // "/" normalises to nothing, and an empty root would resolve agent paths
    // against the program's working directory.
    std::string root = normalize_project_root(utils::text::from_utf8_lossy(canonical.native()));
    if (root.empty()) return std::nullopt;
    return WorkspacePathResolver(std::move(root));
}

std::optional<std::string> WorkspacePathResolver::normalize_workspace_file_path(std::string_view path) const {
    const std::string normalized = normalize_diff_path(path, root_);
    // normalize_diff_path has already removed the root, so a path that still starts with "/" lies
    // outside it.
    if (normalized.starts_with('/')) return std::nullopt;
    std::string out;
    std::size_t start = 0;
    // Rebuilds the path from its parts: "src//./a" becomes "src/a". After the last part start is
    // one past the size, which ends the loop, also for an empty text.
    while (start <= normalized.size()) {
        const auto end = std::min(normalized.find('/', start), normalized.size());
        const std::string_view part = std::string_view(normalized).substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // Refused even where the path would stay inside, as in "src/../a", because nothing is
        // resolved here.
        if (part == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += utils::text::from_utf8_lossy(part);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::pair<std::string, bool>> WorkspacePathResolver::resolve_path(std::string_view path,
                                                                               bool allow_directories) const {
    auto relative = normalize_workspace_file_path(path);
    // A NUL byte would make the file system test a different, shorter path.
    if (!relative || has_nul(*relative)) return std::nullopt;
    const fs::path full = fs::path(root_) / *relative;
    std::error_code error;
    // With the error argument a missing or unreadable file counts as false and does not throw.
    if (fs::is_regular_file(full, error)) return std::pair{std::move(*relative), false};
    if (allow_directories && fs::is_directory(full, error)) return std::pair{std::move(*relative), true};
    return std::nullopt;
}

std::optional<std::string> WorkspacePathResolver::resolve_existing_file_path(std::string_view path) const {
    // Needed here as well, because the absolute branch does not go through resolve_path.
    if (has_nul(path)) return std::nullopt;
    if (path.starts_with('/')) {
        std::error_code error;
        // An absolute path is taken as it stands, neither trimmed nor freed of a ":12" suffix.
        const fs::path canonical = fs::canonical(fs::path(std::string(path)), error);
        if (error || !fs::is_regular_file(canonical, error)) return std::nullopt;
        // Both sides are canonical, so with the root "/work/app" the path "/work/app/src/../a.c"
        // gives "a.c", and a link from elsewhere into the workspace gives a relative path too.
        if (auto rest = utils::paths::strip_path_prefix(canonical, fs::path(root_))) return path_text(*rest);
        return path_text(canonical);
    }
    auto resolved = resolve_path(path, false);
    if (!resolved || resolved->second) return std::nullopt;
    return std::move(resolved->first);
}

} // namespace tovalo::chat::presentation::content::files::path_resolver
