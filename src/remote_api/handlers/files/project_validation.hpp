// The project directory a "files" method works in. The client names it by
// text; it must be a directory the desktop already knows as a project (a
// stored session's project or project root, or an entry of the project
// history), and never the file system root, the home folder or one of its
// ancestors, nor a folder the read-path check excludes. A remote client
// cannot make a folder known itself: it only reorders the known ones, and
// creates sessions only in a known project root.
#pragma once

#include "error/app_error.hpp"
#include "remote_api/error.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files {

inline constexpr std::string_view kUnknownProject = "projectDirectory is not a known Tovalo project";

// The form in which two project directory texts are compared: the identity
// form, lexically normalised, without a trailing separator ("/p/", "/p/." and
// "/p" are one project). Empty for a blank text.
std::string comparable_project_directory(std::string_view directory);

// True when both name one project by comparable_project_directory.
bool same_project_directory(std::string_view a, std::string_view b);

// Blocking. The folders the desktop knows, in comparable_project_directory
// form: the entries of `history` (the project history as loaded) and the
// projects (and project roots) of the stored sessions.
Result<std::set<std::string, std::less<>>> desktop_known_project_directories(const platform::shell::AppHandle& app,
                                                                              const std::vector<std::string>& history);

// Blocking. True for a canonical folder in which a remote client never
// creates a session, known or not: a refused project root, a hidden folder
// of the home folder or anything below one, and outside home a system folder
// (/proc, /sys, /dev, /etc, /run, /boot, /var) or anything below one.
bool is_refused_remote_session_root(const platform::shell::AppHandle& app, const std::filesystem::path& canonical);

// Blocking. The project root a remote "session.create" may use: it resolves
// to one of known_project_roots and is not refused above. -32602
// kUnknownProject otherwise; a database failure is converted from its
// application error.
std::expected<void, RpcError> admit_remote_session_root(const platform::shell::AppHandle& app,
                                                        std::string_view project_root_directory);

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
