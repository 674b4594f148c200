/*
 * Reads and changes the chat settings held on a session's row. The three writers each put their
 * precondition into the WHERE clause of a single UPDATE, so no other write can slip in between
 * check and change. A changed-row count of 0 therefore means that the condition did not hold or
 * that the id is unknown. The revision column ties them together: update_chat_settings demands the
 * revision its caller last saw, and the writers raise it.
 */
#include "db_utils/session_repository.hpp"

#include "error/app_error.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>

namespace tovalo::db_utils {

namespace sql = platform::sql;

Result<bool> SessionRepository::chat_settings_need_reconciliation(std::string_view id) const {
    auto row = TRY(pool_->query_optional("SELECT chat_settings_reconciled FROM sessions WHERE id = ?", {id}));
    if (!row) return Err(AppError::not_found_error(fmt::format("Session not found: {}", error::cap_input(id))));
    return TRY(row->i64("chat_settings_reconciled")) == 0;
}

Result<InitializedChatSettings> SessionRepository::initialize_chat_settings_if_missing(
    std::string_view id, const runtime::SessionChatSettingsPair& pair) const {
    // One missing half is enough for both to be replaced: a stored model with a NULL effort loses
    // that model to the pair's.
    auto changed = pool_->execute(
        "UPDATE sessions SET chat_model = $1, chat_reasoning_effort = $2, "
        "chat_settings_revision = chat_settings_revision + 1, chat_settings_reconciled = 1 "
        "WHERE id = $3 AND (chat_model IS NULL OR chat_reasoning_effort IS NULL)",
        {pair.model, pair.reasoning_effort, id});
    if (!changed) return Err(sql::database_error("Failed to initialize session chat settings", changed.error()));
    InitializedChatSettings out;
    out.applied = *changed == 1;
    // Read back whether or not the update applied, so a caller that came too late receives the
    // settings already stored. An unknown id changes no row and turns into the not-found error
    // here.
    out.session = TRY(require_session(id));
    return out;
}

Result<std::uint64_t> SessionRepository::update_chat_settings(std::string_view id, std::int64_t expected_revision,
                                                              const std::optional<std::string>& model,
                                                              const std::optional<std::string>& reasoning_effort,
                                                              const std::optional<runtime::ChatAccessMode>& access_mode,
                                                              std::int64_t now_ms) const {
    std::optional<std::string> mode;
    if (access_mode) mode = std::string(runtime::wire_name(*access_mode));
    // An absent argument binds NULL and COALESCE keeps the stored value, so this statement cannot
    // clear a setting. The revision grows even when all three are absent. The timestamp moves
    // forward under a clock that lags: stored 500 with now_ms 400 gives 501.
    auto changed = pool_->execute(
        "UPDATE sessions SET chat_model = COALESCE($1, chat_model), "
        "chat_reasoning_effort = COALESCE($2, chat_reasoning_effort), "
        "chat_access_mode = COALESCE($6, chat_access_mode), "
        "chat_settings_revision = chat_settings_revision + 1, "
        "chat_settings_reconciled = CASE WHEN $1 IS NOT NULL THEN 1 ELSE chat_settings_reconciled END, "
        "updated_at = MAX(updated_at + 1, created_at, $3) "
        "WHERE id = $4 AND chat_settings_revision = $5",
        {model, reasoning_effort, now_ms, id, expected_revision, mode});
    if (!changed) return Err(sql::database_error("Failed to update session chat settings", changed.error()));
    return *changed;
}

Result<std::uint64_t> SessionRepository::reconcile_chat_settings(std::string_view id, std::string_view model,
                                                                 std::string_view reasoning_effort) const {
    // IS NOT compares NULL like a value; with <> a NULL model would yield NULL and the revision
    // would stay put. SQLite evaluates the right-hand sides against the old row, so the CASE still
    // sees the previous model and effort. A repeated call finds the flag at 1 and changes nothing.
    auto changed = pool_->execute(
        "UPDATE sessions SET chat_settings_revision = chat_settings_revision + "
        "CASE WHEN chat_model IS NOT $1 OR chat_reasoning_effort IS NOT $2 THEN 1 ELSE 0 END, "
        "chat_model = $1, chat_reasoning_effort = $2, chat_settings_reconciled = 1 "
        "WHERE id = $3 AND chat_settings_reconciled = 0",
        {model, reasoning_effort, id});
    if (!changed) return Err(sql::database_error("Failed to reconcile session chat settings", changed.error()));
    return *changed;
}

} // namespace tovalo::db_utils
