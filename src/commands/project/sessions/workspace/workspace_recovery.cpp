/*
 * Settles which folder a session works in, and moves sessions away from worktrees that Git no
 * longer lists. Folder text is normalised and resolved on the file-work pool, then compared with
 * the worktree listing, which is first reduced to one root and a list of trimmed paths. Recovery
 * depends on its order: validate, list, lock, read the active runs, then write and announce on a
 * blocking thread. A failed validation or listing ends the task before the lock is taken, with no
 * session moved.
 */
#include "commands/project/sessions/workspace/workspace_recovery.hpp"

#include "chat/contracts/runs.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/session_workspace_run_lock.hpp"
#include "commands/project/sessions/session_access.hpp"
#include "commands/filesystem/git/git_ops/pool.hpp"
#include "commands/filesystem/project/worktrees/worktrees.hpp"
#include "events/session_events.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/paths/operations.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tovalo::commands::project::sessions::workspace::workspace_recovery {

namespace {

namespace worktrees = filesystem::project::worktrees;
using platform::async::Task;
using utils::paths::normalize_project_directory_for_identity;
using utils::paths::project_directories_match;

constexpr std::string_view kLogTarget = "commands::project::sessions::workspace::workspace_recovery";

// `paths` has one entry for each listed worktree, the main one included, in listing order. `root`
// is set even when `paths` is empty.
struct Workspaces {
    std::string root;
    std::vector<std::string> paths;
};

// The listing gives the other worktrees of a project root with a trailing
// separator ("/repo-w1/"), which as text would never match the stored or the
// validated form of the same directory ("/repo-w1").
std::string without_trailing_separator(std::string directory) {
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    // The size test keeps a lone "/" intact, so "/repo-w1//" becomes "/repo-w1" while "/" stays as
    // it is. It also keeps back() from being called on an empty string.
    return directory;
}

// The main worktree, else the first listed; `fallback` for an empty list.
Workspaces workspaces_of(const std::vector<worktrees::ProjectWorkspace>& listed, std::string_view fallback) {
    Workspaces out;
    for (const auto& w : listed) out.paths.push_back(without_trailing_separator(w.project_directory));
    auto main = std::find_if(listed.begin(), listed.end(), [](const auto& w) { return w.is_main_worktree; });
    if (main != listed.end()) {
        // `paths` was filled one for one from `listed`, so a main worktree at offset 2 has its
        // trimmed path at index 2. Filtering entries in the loop above would break this link.
        out.root = out.paths[static_cast<std::size_t>(main - listed.begin())];
    } else if (!listed.empty()) {
        out.root = out.paths.front();
    } else {
        out.root = std::string(fallback);
    }
    return out;
}

// require_existing_directory as file work on the pool
// (git_ops::run_file_work): a session's recorded folder may lie on a mount
// that stopped answering.
Task<filesystem::git::git_ops::PoolOutcome<Result<std::string>>> start_directory_check(std::string value,
                                                                                     std::string label) {
    // Copied in its own statement because the lambda's capture moves `value`, and the arguments of
    // one call are evaluated in no fixed order.
    std::string folder = value;
    return filesystem::git::git_ops::run_file_work(
        std::move(folder),
        [value = std::move(value), label = std::move(label)] { return require_existing_directory(value, label); });
}

Task<Result<std::string>> existing_directory(std::string value, std::string label) {
    // `label` is copied rather than moved, since the message for a pool failure still needs it.
    auto checked = co_await start_directory_check(std::move(value), label);
    // There are two layers of failure: the outer one means the pool gave no answer, and is turned
    // into a validation error here. The inner one is the check's own result and passes through
    // unchanged.
    if (!checked)
        co_return Err(AppError::validation_error(fmt::format("{} must be an existing directory: {}", label, checked.error())));
    co_return std::move(*checked);
}

Task<Result<Workspaces>> listed_workspaces(std::string directory,
                                           std::optional<utils::git::ViewScope> scope = std::nullopt) {
    // `directory` is not moved: it is needed again below as the root to fall back on when the
    // listing is empty.
    auto listed = co_await worktrees::list_git_worktrees(directory, std::move(scope));
    if (!listed) co_return Err(AppError::git_error(std::move(listed).error()));
    co_return workspaces_of(*listed, directory);
}

// Runs after the moves are stored, so a failure here is logged and the loop goes on. One session
// that can't be reloaded doesn't cost the others their events.
void announce_moved(platform::shell::AppHandle& app, const db_utils::SessionRepository& sessions,
                    const std::vector<std::string>& moved) {
    for (const auto& id : moved) {
        auto session = sessions.get_session_by_id(id);
        if (!session) {
            LOG_WARN(kLogTarget, "Recovered session '{}' but failed to reload it for its update event: {}", id,
                     session.error().to_string());
            continue;
        }
        // The lookup itself succeeded but found no session, which is a separate case from the
        // error above and must be ruled out before the double dereference.
        if (!*session) {
            LOG_WARN(kLogTarget, "Recovered session '{}' was removed before its update event", id);
            continue;
        }
        if (auto emitted = events::emit_session_updated_from_model(app, **session); !emitted) {
            LOG_WARN(kLogTarget, "Recovered session '{}' but failed to emit its update event: {}", id, emitted.error());
        }
    }
}

} // namespace

Result<std::string> require_existing_directory(std::string_view value, std::string_view label) {
    auto normalized = normalize_project_directory_for_identity(value);
    if (!normalized) return Err(AppError::validation_error(fmt::format("{} is required", label)));
    std::error_code ec;
    // canonical() needs the path to exist, so a missing folder fails here with the system's
    // message. A path to a regular file gets through and is refused by the directory test.
    const auto canonical = std::filesystem::canonical(std::filesystem::path(*normalized), ec);
    if (ec) return Err(AppError::validation_error(fmt::format("{} must be an existing directory: {}", label, ec.message())));
    if (!std::filesystem::is_directory(canonical, ec)) {
        return Err(AppError::validation_error(fmt::format("{} must be an existing directory", label)));
    }
    // Resolving links can yield a different path, so the result is normalised once more to have
    // the same form as other project directories. With "/link" pointing to "/repo", the answer is
    // built from "/repo".
    auto again = normalize_project_directory_for_identity(utils::text::from_utf8_lossy(canonical.native()));
    if (!again) return Err(AppError::validation_error(fmt::format("{} must be an existing directory", label)));
    return std::move(*again);
}

Task<Result<ProjectWorkspacePair>> require_project_workspace(std::string project_root_directory,
                                                             std::string project_directory,
                                                             std::optional<utils::git::ViewScope> scope) {
    // The root is checked first, so when both folders are bad the caller hears about
    // projectRootDirectory.
    auto root = co_await existing_directory(std::move(project_root_directory), "projectRootDirectory");
    if (!root) co_return Err(std::move(root).error());
    auto directory = co_await existing_directory(std::move(project_directory), "projectDirectory");
    if (!directory) co_return Err(std::move(directory).error());
    auto workspaces = co_await listed_workspaces(*root, std::move(scope));
    if (!workspaces) co_return Err(std::move(workspaces).error());
    const bool member = std::any_of(workspaces->paths.begin(), workspaces->paths.end(),
                                    [&](const std::string& w) { return project_directories_match(w, *directory); });
    if (!member) {
        co_return Err(AppError::validation_error("projectDirectory is not a workspace of projectRootDirectory"));
    }
    // The root comes from the listing: given "/repo-w1" for both arguments and a listing whose
    // main worktree is "/repo", the pair is "/repo" and "/repo-w1".
    co_return ProjectWorkspacePair{std::move(workspaces->root), std::move(*directory)};
}

std::set<std::string> running_base_session_ids(const std::vector<chat::contracts::ChatActiveRun>& runs) {
    std::set<std::string> ids;
    // Runs that share a base session collapse into one id, as the result is a set.
    for (const auto& run : runs) ids.emplace(utils::sessions::base_session_id(run.app_session_id));
    return ids;
}

Task<Result<MissingWorkspacesRecovery>> recover_missing_workspaces(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::string project_root_directory,
                                                                   std::optional<utils::git::ViewScope> scope) {
    auto sessions = session_access::registered_sessions(*app);
    if (!sessions) co_return Err(std::move(sessions).error());
    auto directory = co_await existing_directory(std::move(project_root_directory), "projectRootDirectory");
    if (!directory) co_return Err(std::move(directory).error());
    // Git may be slow: listed before run starts are held up.
    auto workspaces = co_await listed_workspaces(std::move(*directory), std::move(scope));
    if (!workspaces) co_return Err(std::move(workspaces).error());

    // Kept in a named local so that the lock lasts until the coroutine finishes, across the
    // blocking work below.
    auto run_lock = co_await chat::lock_session_workspace_run();
    // Read only once the lock is held. A list taken earlier could lack a run that started in the
    // meantime, and its session would then be treated as idle.
    const auto running = running_base_session_ids(chat::runs::registry::list_active_chat_runs());
    // The closure owns its data and a share of `app`, so the handle outlives the work on the other
    // thread.
    auto recovered = co_await platform::async::spawn_blocking(
        [app, sessions = std::move(*sessions), workspaces = std::move(*workspaces), running]() -> Result<MissingWorkspacesRecovery> {
            // TRY returns early on an error, so update events go out only for moves that
            // succeeded.
            auto result = TRY(sessions->recover_missing_workspace_sessions_for_root(workspaces.root, workspaces.paths,
                                                                                    running));
            announce_moved(*app, *sessions, result.moved_session_ids);
            return result;
        });
    co_return recovered;
}

} // namespace tovalo::commands::project::sessions::workspace::workspace_recovery
