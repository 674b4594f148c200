// The session's workspace (its project directory) as the presentation maps
// agent paths onto it. Only a directory that passes the safety checks becomes
// a resolver: absolute, no "..", no symbolic link on the way, not in the
// user's credential folders, and not the file-system root. Callers hold an
// optional resolver; none means the session has no usable workspace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::chat::presentation::content::files::path_resolver {

class WorkspacePathResolver {
public:
    // The credential-folder check uses the platform's home directory.
    static std::optional<WorkspacePathResolver> from_project_directory(const std::optional<std::string>& directory);
    // The same with the home given (none skips the credential-folder check).
    static std::optional<WorkspacePathResolver> from_project_directory(const std::optional<std::string>& directory,
                                                                       const std::optional<std::string>& home);

    // The canonical project directory, without a trailing "/".
    const std::string& root() const { return root_; }

    // The workspace-relative form of a path: lexical only, none for a path
    // outside the workspace, with "..", or naming nothing.
    std::optional<std::string> normalize_workspace_file_path(std::string_view path) const;

    // The relative path and whether it is a directory, for something that
    // exists in the workspace (links followed).
    std::optional<std::pair<std::string, bool>> resolve_path(std::string_view path, bool allow_directories) const;

    // An existing regular file: relative to the workspace when inside it, else
    // its canonical absolute path (the openers check their allowed roots).
    std::optional<std::string> resolve_existing_file_path(std::string_view path) const;

    bool operator==(const WorkspacePathResolver&) const = default;

private:
    explicit WorkspacePathResolver(std::string root) : root_(std::move(root)) {}
    std::string root_;
};

} // namespace tovalo::chat::presentation::content::files::path_resolver
