// The workspace of a session: the project root or one of the project's Git
// worktrees. The directory checks that creation, the field updates and the
// agents' session tools use, and the recovery that moves sessions whose
// worktree was removed back to the project root.
#pragma once

#include "db_utils/session_repository.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "utils/git/view_command.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::contracts {
struct ChatActiveRun;
}

namespace tovalo::commands::project::sessions::workspace::workspace_recovery {

using db_utils::MissingWorkspacesRecovery;

// The validated directory: normalised, symlinks resolved, an existing
// directory. VALIDATION_ERROR "{label} is required" for a blank value,
// "{label} must be an existing directory[: {os error}]" otherwise.
Result<std::string> require_existing_directory(std::string_view value, std::string_view label);

struct ProjectWorkspacePair {
    std::string project_root_directory;
    std::string project_directory;

    bool operator==(const ProjectWorkspacePair&) const = default;
};

// Both directories validated, then the directory found among the root's
// worktrees (GIT_ERROR with the listing's text when Git fails; VALIDATION_ERROR
// "projectDirectory is not a workspace of projectRootDirectory" when absent).
// The root answered is the main worktree, not the text given. With `scope`
// (a phone's session), the worktrees are listed as a phone's listing lists
// them: on the repository the scope pins, every Git run confined.
platform::async::Task<Result<ProjectWorkspacePair>> require_project_workspace(
    std::string project_root_directory, std::string project_directory,
    std::optional<utils::git::ViewScope> scope = std::nullopt);

// The base session ids of the runs.
std::set<std::string> running_base_session_ids(const std::vector<chat::contracts::ChatActiveRun>& runs);

// Lists the worktrees before the session workspace run lock is taken, then
// under it reads the active runs, moves the sessions in one transaction and
// announces each moved session before releasing the lock. With `scope` (a
// phone's recovery), the worktrees are listed as a phone's listing lists them.
platform::async::Task<Result<MissingWorkspacesRecovery>> recover_missing_workspaces(
    std::shared_ptr<platform::shell::AppHandle> app, std::string project_root_directory,
    std::optional<utils::git::ViewScope> scope = std::nullopt);

} // namespace tovalo::commands::project::sessions::workspace::workspace_recovery
