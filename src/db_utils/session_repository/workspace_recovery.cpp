/*
 * Brings sessions of a project back to its root when their workspace directory is no longer among
 * the existing ones. All work happens in one transaction: every session is loaded, legacy sessions
 * are first adopted under the root, and then the members whose directory is missing are pointed at
 * the root itself. Both steps add to the same list of moved ids, and any error returns before the
 * commit, so no result is reported for a partial recovery.
 */
#include "db_utils/session_repository.hpp"

#include "platform/sql/sql.hpp"
#include "utils/content/hashing.hpp"
#include "utils/paths/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tovalo::db_utils {

namespace sql = platform::sql;
using utils::paths::project_directories_match;

namespace {

// A system clock set before 1970 would give a negative count; it is clamped to 0.
std::int64_t now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : ms;
}

// Directories are compared with the project's path matching, not as plain strings. An empty list
// matches nothing.
bool matches_any(const std::vector<std::string>& directories, std::string_view directory) {
    return std::any_of(directories.begin(), directories.end(),
                       [&](const std::string& d) { return project_directories_match(d, directory); });
}

// Every row must map: a row that does not fails the whole recovery, since
// skipping it could leave a session of this project behind unnoticed.
Result<std::vector<runtime::Session>> load_sessions_for_recovery(sql::Connection& conn) {
    auto rows = conn.query("SELECT * FROM sessions");
    if (!rows) return Err(sql::database_error("Failed to load sessions for workspace recovery", rows.error()));
    std::vector<runtime::Session> sessions;
    sessions.reserve(rows->size());
    for (const auto& row : *rows) sessions.push_back(TRY(row_to_session(row)));
    return sessions;
}

// A legacy session is its own root: its directory, an existing worktree of
// the project, is re-attached under the project root. Returns the sessions
// that belong to the root afterwards.
Result<std::vector<runtime::Session>> adopt_legacy_workspace_sessions(sql::Connection& conn,
                                                                      std::vector<runtime::Session> sessions,
                                                                      std::string_view root,
                                                                      const std::vector<std::string>& existing,
                                                                      std::int64_t now,
                                                                      std::vector<std::string>& moved) {
    std::vector<runtime::Session> members;
    for (auto& s : sessions) {
        // Example: with root /p and /p/wt in the existing list, a session whose directory and root
        // are both /p/wt gets root /p and keeps /p/wt as its directory. If /p/wt is not in the
        // list, the session is not adopted and, as its root still differs from /p, is not
        // recovered later either.
        const bool legacy = project_directories_match(s.project_root_directory, s.project_directory) &&
                            !project_directories_match(s.project_directory, root) && !existing.empty() &&
                            matches_any(existing, s.project_directory);
        if (legacy) {
            // Guarded only by the loaded root: a row changed meanwhile is left as it is.
            auto adopted = conn.execute(
                "UPDATE sessions SET project_root_directory = $1, updated_at = MAX(updated_at + 1, created_at, $2) "
                "WHERE id = $3 AND project_root_directory = $4",
                {root, now, s.id, s.project_root_directory});
            if (!adopted) {
                return Err(sql::database_error(fmt::format("Failed to adopt legacy workspace session '{}'", s.id),
                                               adopted.error()));
            }
            // The loaded copy must follow the database, or the membership test below would still
            // see the old root and drop the adopted session.
            s.project_root_directory = std::string(root);
            moved.push_back(s.id);
        }
        // Sessions that already had this root join here too, not just the adopted ones; sessions
        // of other projects fall away.
        if (project_directories_match(s.project_root_directory, root)) members.push_back(std::move(s));
    }
    return members;
}

// With an empty list of existing workspaces, each member outside the root counts as missing and is
// moved unless it is running.
Result<void> recover_missing_workspaces(sql::Connection& conn, const std::vector<runtime::Session>& members,
                                        std::string_view root, const std::vector<std::string>& existing,
                                        const std::set<std::string>& running, std::int64_t now,
                                        std::vector<std::string>& moved, std::vector<std::string>& skipped) {
    // The directory and its hash are written together, so a session moved to the root also carries
    // the root's hash. Adoption leaves the hash alone because the directory stays.
    const std::string root_hash = utils::content::hash_string(root);
    for (const auto& s : members) {
        if (project_directories_match(s.project_directory, root)) continue;
        if (matches_any(existing, s.project_directory)) continue;
        // A running session keeps its directory and is only reported. This test comes after the
        // two above, so a running session that needs no move is not listed as skipped.
        if (running.contains(s.id)) {
            skipped.push_back(s.id);
            continue;
        }
        // The time strictly increases even when the clock lags: with a stored updated_at of 5000
        // and now at 4000, the row gets 5001. The WHERE clause repeats the loaded directory and
        // root, so a row that no longer holds them is not overwritten.
        auto changed = conn.execute(
            "UPDATE sessions SET project_directory = $1, project_hash = $2, "
            "updated_at = MAX(updated_at + 1, created_at, $3) "
            "WHERE id = $4 AND project_directory = $5 AND project_root_directory = $6",
            {root, root_hash, now, s.id, s.project_directory, s.project_root_directory});
        if (!changed) {
            return Err(sql::database_error(fmt::format("Failed to recover session '{}'", s.id), changed.error()));
        }
        // Zero rows means the session was deleted or altered since it was loaded; the whole
        // recovery then ends as a conflict.
        if (*changed != 1) {
            return Err(AppError::conflict(fmt::format("Session '{}' changed during workspace recovery", s.id)));
        }
        // No id is added twice: an adopted session has an existing directory, so the loop has
        // already passed over it.
        moved.push_back(s.id);
    }
    return {};
}

} // namespace

Result<MissingWorkspacesRecovery> SessionRepository::recover_missing_workspace_sessions_for_root(
    std::string_view project_root_directory, const std::vector<std::string>& existing_workspace_directories,
    const std::set<std::string>& running_session_ids) const {
    // Immediate: the rows read are the rows written, with no other writer in between.
    auto tx = pool_->begin(sql::TransactionMode::Immediate);
    if (!tx) return Err(sql::database_error("Failed to begin workspace recovery", tx.error()));

    auto sessions = TRY(load_sessions_for_recovery(tx->connection()));
    // One timestamp serves both steps.
    const std::int64_t now = now_ms();
    MissingWorkspacesRecovery result;
    // Adoption has to run first, since only its returned members are checked for missing
    // directories.
    auto members = TRY(adopt_legacy_workspace_sessions(tx->connection(), std::move(sessions), project_root_directory,
                                                       existing_workspace_directories, now, result.moved_session_ids));
    TRY(recover_missing_workspaces(tx->connection(), members, project_root_directory, existing_workspace_directories,
                                   running_session_ids, now, result.moved_session_ids,
                                   result.skipped_running_session_ids));
    if (auto c = tx->commit(); !c) return Err(sql::database_error("Failed to commit workspace recovery", c.error()));

    // The moved list holds adopted ids followed by recovered ones, and the query sets no row
    // order; sorting makes the result independent of both.
    std::sort(result.moved_session_ids.begin(), result.moved_session_ids.end());
    std::sort(result.skipped_running_session_ids.begin(), result.skipped_running_session_ids.end());
    return result;
}

} // namespace tovalo::db_utils
