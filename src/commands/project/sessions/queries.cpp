/*
 * Runs the session reads on the blocking pool and hands the results back as tasks. Summaries come
 * straight from one SQL query, while a project's sessions come through the repository, by hash or
 * by comparing directories. The get call for a project brings the directory to identity form and
 * then goes through the load call, which expects that form already.
 */
#include "commands/project/sessions/queries.hpp"

#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/sql/sql.hpp"
#include "utils/content/hashing.hpp"
#include "utils/paths/operations.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::commands::project::sessions::queries {

namespace {

// A failed query fails the whole call, whereas a row that cannot be converted costs just that row,
// so the list may be shorter than the table.
Result<std::vector<runtime::SessionSummary>> read_summaries(const db_utils::SessionRepository& sessions) {
    auto rows = sessions.pool()->query(
        "SELECT id, name, title_source, chat_agent, project_directory, project_root_directory, project_hash, "
        "created_at, updated_at, chat_model, chat_reasoning_effort, chat_access_mode, chat_settings_revision "
        "FROM sessions ORDER BY updated_at DESC, created_at DESC");
    if (!rows) return Err(platform::sql::database_error("Failed to fetch session summaries", rows.error()));
    std::vector<runtime::SessionSummary> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto summary = db_utils::row_to_session_summary(row);
        if (summary) {
            out.push_back(std::move(*summary));
        } else {
            db_utils::log_invalid_session_row(row, summary.error());
        }
    }
    return out;
}

Result<std::vector<runtime::Session>> read_project_sessions(const db_utils::SessionRepository& sessions,
                                                            const std::string& normalized_directory) {
    // No lookup key means the directory is not in Windows form. Its hash is then made the same way
    // as the one apply_session_patch stores, from the normalised text, so equal directories give
    // equal hashes.
    if (!utils::paths::windows_project_directory_lookup_key(normalized_directory)) {
        return sessions.get_sessions_by_project_hash(utils::content::hash_string(normalized_directory));
    }
    // A stored hash keeps the letter case and slashes it was made from, so a
    // Windows-form directory is matched by comparing directories instead.
    auto all = TRY(sessions.get_all_sessions());
    std::vector<runtime::Session> kept;
    // The loop variable is a non-const reference so that matches can be moved out of the full list
    // instead of copied.
    for (auto& session : all) {
        if (utils::paths::project_directories_match(session.project_directory, normalized_directory)) {
            kept.push_back(std::move(session));
        }
    }
    // Newest update first, then newest creation, then the smaller id. Two sessions with equal
    // times and ids "a" and "b" come out as "a", "b", whatever order the repository returned.
    std::ranges::stable_sort(kept, [](const runtime::Session& a, const runtime::Session& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.id < b.id;
    });
    return kept;
}

} // namespace

platform::async::Task<Result<std::vector<runtime::SessionSummary>>> get_all_session_summaries(
    std::shared_ptr<db_utils::SessionRepository> sessions) {
    // The lambda owns a share of the repository, which keeps it alive until the worker has
    // finished, even if the caller lets go of its own.
    return platform::async::spawn_blocking([sessions = std::move(sessions)] { return read_summaries(*sessions); });
}

platform::async::Task<Result<std::vector<runtime::Session>>> get_sessions_for_project(
    std::shared_ptr<db_utils::SessionRepository> sessions, std::string project_directory) {
    auto normalized = utils::paths::normalize_project_directory_for_identity(project_directory);
    if (!normalized) co_return Err(AppError::validation_error("projectDirectory is required"));
    auto loaded = co_await load_sessions_for_project(std::move(sessions), std::move(*normalized));
    co_return loaded;
}

// Does no normalising of its own: text that differs from the identity form would hash to another
// value and miss the stored sessions of a POSIX directory.
platform::async::Task<Result<std::vector<runtime::Session>>> load_sessions_for_project(
    std::shared_ptr<db_utils::SessionRepository> sessions, std::string normalized_directory) {
    // Both arguments move into the lambda because this function returns before the worker has
    // necessarily run, and its parameters end with it.
    return platform::async::spawn_blocking(
        [sessions = std::move(sessions), normalized_directory = std::move(normalized_directory)] {
            return read_project_sessions(*sessions, normalized_directory);
        });
}

} // namespace tovalo::commands::project::sessions::queries
