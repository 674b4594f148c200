/*
 * Looks up sessions singly, in lists and page by page, and converts the rows to session values.
 * Lists come newest first by updated_at. A missing session is an empty result in get_session_by_id
 * and an error in require_session, which builds on it. Both paged queries go through paginated,
 * which runs a count and a page query with the same leading parameters.
 */
#include "db_utils/session_repository.hpp"

#include "error/app_error.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>

namespace tovalo::db_utils {

namespace sql = platform::sql;

Result<std::optional<runtime::Session>> SessionRepository::get_session_by_id(std::string_view id) const {
    auto row = pool_->query_optional("SELECT * FROM sessions WHERE id = $1", {id});
    if (!row) return Err(sql::database_error("Failed to fetch session", row.error()));
    // Absence is a normal answer here; callers that need the session use require_session.
    if (!*row) return std::optional<runtime::Session>{};
    return std::optional<runtime::Session>(TRY(row_to_session(**row)));
}

Result<std::vector<runtime::Session>> SessionRepository::get_all_sessions() const {
    auto rows = pool_->query("SELECT * FROM sessions ORDER BY updated_at DESC");
    if (!rows) return Err(sql::database_error("Failed to fetch sessions", rows.error()));
    return rows_to_sessions(*rows);
}

Result<std::vector<std::string>> SessionRepository::stored_project_directories() const {
    // UNION removes duplicates across both columns, so a session whose directory equals its root
    // contributes one path. The result takes its column name from the first SELECT, which is why
    // the second needs no alias, and ORDER BY sorts the combined list.
    auto rows = pool_->query("SELECT project_directory AS directory FROM sessions "
                             "UNION SELECT project_root_directory FROM sessions ORDER BY directory");
    if (!rows) return Err(sql::database_error("Failed to fetch session project directories", rows.error()));
    std::vector<std::string> directories;
    directories.reserve(rows->size());
    for (const auto& row : *rows) directories.push_back(TRY(row.text("directory")));
    return directories;
}

Result<runtime::Session> SessionRepository::require_session(std::string_view id) const {
    auto session = TRY(get_session_by_id(id));
    if (!session) return Err(AppError::not_found_error(fmt::format("Session not found: {}", error::cap_input(id))));
    return std::move(*session);
}

Result<std::vector<runtime::Session>> SessionRepository::get_sessions_by_project_hash(
    std::string_view project_hash) const {
    auto rows = pool_->query("SELECT * FROM sessions WHERE project_hash = $1 ORDER BY updated_at DESC", {project_hash});
    if (!rows) return Err(sql::database_error("Failed to fetch sessions for project", rows.error()));
    return rows_to_sessions(*rows);
}

// Limit and offset are bound after the leading values, so page_sql must number them accordingly:
// $1 and $2 with no leading value, $2 and $3 with one. count_sql takes just the leading values and
// must name its column total.
Result<SessionPage> SessionRepository::paginated(std::string_view count_sql, std::string_view page_sql,
                                                 std::vector<std::string> leading, std::int64_t limit,
                                                 std::int64_t offset, std::string_view page_failure) const {
    sql::Params count_params(leading.begin(), leading.end());
    auto count = pool_->query_one(count_sql, count_params);
    if (!count) return Err(sql::database_error("Failed to count sessions", count.error()));
    SessionPage page;
    // Counts all matching sessions, not those on the page, so a caller can work out how many pages
    // there are.
    page.total = TRY(count->i64("total"));

    // A second list, because the count query has no placeholders for limit and offset.
    sql::Params page_params(leading.begin(), leading.end());
    page_params.emplace_back(limit);
    page_params.emplace_back(offset);
    auto rows = pool_->query(page_sql, page_params);
    if (!rows) return Err(sql::database_error(page_failure, rows.error()));
    page.sessions = rows_to_sessions(*rows);
    return page;
}

Result<SessionPage> SessionRepository::get_recent_sessions_paginated(std::int64_t limit, std::int64_t offset) const {
    // A limit of 20 with an offset of 40 returns the 41st to 60th session. The id settles equal
    // timestamps, which gives the rows one fixed order from page to page.
    return paginated("SELECT COUNT(*) AS total FROM sessions",
                     "SELECT * FROM sessions ORDER BY updated_at DESC, created_at DESC, id ASC LIMIT $1 OFFSET $2", {},
                     limit, offset, "Failed to fetch recent sessions");
}

Result<SessionPage> SessionRepository::get_sessions_by_project_hash_paginated(std::string_view project_hash,
                                                                              std::int64_t limit,
                                                                              std::int64_t offset) const {
    // Ties on updated_at are broken so that pages neither repeat nor skip rows.
    return paginated("SELECT COUNT(*) AS total FROM sessions WHERE project_hash = $1",
                     "SELECT * FROM sessions WHERE project_hash = $1 "
                     "ORDER BY updated_at DESC, created_at DESC, id ASC LIMIT $2 OFFSET $3",
                     {std::string(project_hash)}, limit, offset, "Failed to fetch sessions for project");
}

Result<std::optional<runtime::ChatAccessMode>> SessionRepository::latest_chat_access_mode(
    runtime::ChatAgent agent) const {
    // Sessions without a stored mode are skipped, so an older session can supply the answer when
    // the newest has none.
    auto row = TRY(pool_->query_optional(
        "SELECT chat_access_mode FROM sessions WHERE chat_agent = $1 AND chat_access_mode IS NOT NULL "
        "ORDER BY updated_at DESC LIMIT 1",
        {runtime::wire_name(agent)}));
    // No session of this agent has a mode yet; the caller gets an empty value, not an error.
    if (!row) return std::optional<runtime::ChatAccessMode>{};
    auto text = TRY(row->text("chat_access_mode"));
    auto mode = runtime::access_mode_from_optional_wire_name(std::string_view(text));
    // A stored name that cannot be converted is reported as a database error, so it is not
    // mistaken for having no mode.
    if (!mode) return Err(AppError::database_error(mode.error()));
    return std::optional<runtime::ChatAccessMode>(*mode);
}

} // namespace tovalo::db_utils
