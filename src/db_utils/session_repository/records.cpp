/*
 * Maps rows of the sessions table to runtime objects and a workspace recovery result to JSON. The
 * full session is built on top of the summary mapping, so both accept and reject the same values
 * in the columns they share. A bad value surfaces as an error from the single-row functions, while
 * the list function logs the row and goes on without it.
 */
#include "db_utils/session_repository.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>

namespace tovalo::db_utils {

using runtime::ChatAgent;
using runtime::SessionTitleSource;

namespace {

constexpr std::string_view kTarget = "app::db_utils::session_repository::records";

// The match is exact and case-sensitive: "User" is a database error, not a fallback to some
// default. A new title source must be added here before rows that carry it can be read.
Result<SessionTitleSource> title_source_from_text(const std::string& text) {
    if (text == "placeholder") return SessionTitleSource::Placeholder;
    if (text == "generated") return SessionTitleSource::Generated;
    if (text == "user") return SessionTitleSource::User;
    return Err(AppError::database_error(fmt::format("Invalid session title_source '{}'", text)));
}

Result<ChatAgent> agent_from_text(const std::string& text) {
    if (text == "codex") return ChatAgent::Codex;
    if (text == "claude") return ChatAgent::Claude;
    return Err(AppError::database_error(fmt::format("Unknown chat agent '{}'", text)));
}

} // namespace

// The first column that fails ends the mapping with its error, so a partly filled summary is never
// returned.
Result<runtime::SessionSummary> row_to_session_summary(const platform::sql::Row& row) {
    runtime::SessionSummary s;
    s.title_source = TRY(title_source_from_text(TRY(row.text("title_source"))));
    s.agent = TRY(agent_from_text(TRY(row.text("chat_agent"))));
    // Model, effort and access mode are optional and kept as stored text; unlike the agent, they
    // are not checked against known values here.
    s.chat_settings.model = TRY(row.optional_text("chat_model"));
    s.chat_settings.reasoning_effort = TRY(row.optional_text("chat_reasoning_effort"));
    s.chat_settings.access_mode = TRY(row.optional_text("chat_access_mode"));
    s.chat_settings.revision = TRY(row.i64("chat_settings_revision"));
    s.id = TRY(row.text("id"));
    s.name = TRY(row.text("name"));
    s.project_directory = TRY(row.text("project_directory"));
    s.project_root_directory = TRY(row.text("project_root_directory"));
    s.project_hash = TRY(row.text("project_hash"));
    s.created_at = TRY(row.i64("created_at"));
    s.updated_at = TRY(row.i64("updated_at"));
    return s;
}

Result<runtime::Session> row_to_session(const platform::sql::Row& row) {
    // The strings are moved out of the summary below, so it must not be read again after that.
    runtime::SessionSummary summary = TRY(row_to_session_summary(row));
    runtime::Session s;
    s.agent = summary.agent;
    s.id = std::move(summary.id);
    s.name = std::move(summary.name);
    s.title_source = summary.title_source;
    s.project_directory = std::move(summary.project_directory);
    s.project_root_directory = std::move(summary.project_root_directory);
    s.project_hash = std::move(summary.project_hash);
    s.created_at = summary.created_at;
    s.updated_at = summary.updated_at;
    s.chat_settings = std::move(summary.chat_settings);
    // These two columns are read only for a full session; a query that feeds just the summary
    // mapping can leave them out.
    s.task_description = TRY(row.optional_text("task_description"));
    s.video_analysis_prompt = TRY(row.optional_text("video_analysis_prompt"));
    return s;
}

std::vector<runtime::Session> rows_to_sessions(const std::vector<platform::sql::Row>& rows) {
    std::vector<runtime::Session> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // One unreadable row does not hide the others: if the second of three rows has an unknown
        // agent, the result holds the first and third, in that order.
        auto session = row_to_session(row);
        if (session) {
            out.push_back(std::move(*session));
        } else {
            log_invalid_session_row(row, session.error());
        }
    }
    return out;
}

void log_invalid_session_row(const platform::sql::Row& row, const AppError& error) {
    // The id column may be the very thing that failed, so its own read error is replaced by a
    // fixed text.
    auto id = row.text("id");
    LOG_ERROR(kTarget, "Failed to process session with id '{}': {}", id ? *id : std::string("unknown_id"),
              error.to_string());
}

namespace {

platform::json::OrderedJson to_ordered_json(const MissingWorkspacesRecovery& recovery) {
    platform::json::OrderedJson out;
    out["movedSessionIds"] = recovery.moved_session_ids;
    out["skippedRunningSessionIds"] = recovery.skipped_running_session_ids;
    return out;
}

} // namespace

// The text follows the insertion order above: moved ids first, then skipped ones.
std::string to_json_text(const MissingWorkspacesRecovery& recovery) {
    return platform::json::dump(to_ordered_json(recovery));
}

nlohmann::json to_json_value(const MissingWorkspacesRecovery& recovery) {
    return nlohmann::json(to_ordered_json(recovery));
}

} // namespace tovalo::db_utils
