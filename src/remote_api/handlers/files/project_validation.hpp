// The project directory a "files" method works in. The client names it by
// text; it must be a directory the desktop already knows as a project (a
// stored session's project or project root, or an entry of the project
// history), and never the file system root, the home folder or one of its
// ancestors, nor a folder the read-path check excludes: a remote client can
// make a folder known itself, so being known is not enough.
#pragma once

#include "error/app_error.hpp"
#include "remote_api/error.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files {

inline constexpr std::string_view kUnknownProject = "projectDirectory is not a known Tovalo project";

// Blocking. True for a canonical directory that may never be a remote project.
bool is_refused_project_root(const platform::shell::AppHandle& app, const std::filesystem::path& canonical);

// Blocking. The canonical forms of the known projects that exist and are not
// refused, without repeats. A history that cannot be read counts as empty (a
// warning is logged); a session read that fails is the error.
Result<std::vector<std::filesystem::path>> known_project_roots(const platform::shell::AppHandle& app);

// Blocking. Trimmed ("Missing param: projectDirectory"), canonicalised
// ("Invalid projectDirectory: {system text}"), a directory ("projectDirectory
// must be a directory"), and a known project (kUnknownProject); answers the
// canonical text, invalid UTF-8 replaced. All refusals are -32602; a database
// failure is converted from its application error.
std::expected<std::string, RpcError> canonicalize_remote_project_directory(const platform::shell::AppHandle& app,
                                                                           std::string project_directory);

} // namespace tovalo::remote_api::handlers::files
