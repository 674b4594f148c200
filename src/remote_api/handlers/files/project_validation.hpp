// The project directory a "files" method works in. The client names it by
// text; it must be a directory the desktop already knows as a project (a
// stored session's project or project root, or an entry of the project
// history), and never the file system root, the home folder or one of its
// ancestors, nor a folder the read-path check excludes. A remote client
// cannot make a folder known itself: it only reorders the known ones, creates
// sessions only in a known project root, and gives a session only a workspace
// that is a known project or lies inside the session's root.
#pragma once

#include "error/app_error.hpp"
#include "remote_api/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files {

class CallExclusions;
class RemoteExclusions;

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
bool is_refused_remote_session_root(const RemoteExclusions& exclusions, const std::filesystem::path& canonical);

// True for a canonical directory that may never be a remote project, judged
// by the call's exclusions: no file system access.
bool is_refused_project_root(const std::filesystem::path& canonical, const RemoteExclusions& exclusions);

// The known projects a remote client may name, by the texts that name them:
// the comparable form of each known entry (a stored session's project or
// project root, an entry of the project history) and the canonical form of
// its folder. Only the known entries are canonicalised, never a text a client
// sends: whether a folder the desktop does not know exists, is a file or may
// not be read is told to nobody. An entry longer than a path may be, one that
// is not absolute, one whose folder is gone and one that is a refused project
// root name nothing.
class KnownProjects {
public:
    // The canonical folder `directory` names, by its comparable form.
    std::optional<std::filesystem::path> find(std::string_view directory) const;
    // The canonical folders, each once.
    std::vector<std::filesystem::path> roots() const;

private:
    friend Result<KnownProjects> known_projects(const platform::shell::AppHandle& app,
                                                const RemoteExclusions& exclusions);
    std::map<std::string, std::filesystem::path, std::less<>> by_text_;
};

// Blocking. A history that cannot be read counts as empty (a warning is
// logged); a session read that fails is the error. Every entry is judged by
// the call's one RemoteExclusions: what an admission costs does not grow
// with the known projects beyond resolving each folder. A phone call reads
// them once, through CallExclusions::known_projects.
Result<KnownProjects> known_projects(const platform::shell::AppHandle& app, const RemoteExclusions& exclusions);

#ifdef TOVALO_TEST_SEAMS
// Test builds only: how many times this process has read the known projects,
// so that a test tells how often a call reads them.
std::uint64_t known_projects_read_for_tests();
#endif

// Blocking. The workspace a remote client gives a session whose project root
// is `project_root_directory` (at creation, or moving the session): the root
// names a known project whose folder is not refused above (a database
// failure is converted from its application error), and the workspace names
// a known project or lies,
// by its text and then by its canonical form, inside the root's folder; its
// folder is no refused session root either. A blank workspace is left to the
// session command, which names it missing. A worktree listing is no evidence
// here: whoever writes in the project can make it name any folder. -32602
// kUnknownProject otherwise.
std::expected<void, RpcError> admit_remote_session_workspace(const CallExclusions& exclusions,
                                                             std::string_view project_root_directory,
                                                             std::string_view project_directory);

// Blocking the call's first time. The canonical forms of the call's known
// projects (KnownProjects::roots).
Result<std::vector<std::filesystem::path>> known_project_roots(const CallExclusions& exclusions);

// Blocking. Trimmed ("Missing param: projectDirectory"), then a known project
// by its text (kUnknownProject, -32602, for every other text); answers the
// canonical text, invalid UTF-8 replaced. A database failure is converted
// from its application error.
std::expected<std::string, RpcError> canonicalize_remote_project_directory(const CallExclusions& exclusions,
                                                                           std::string project_directory);

} // namespace tovalo::remote_api::handlers::files
