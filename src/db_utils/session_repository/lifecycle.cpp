/*
 * Creates session rows and saves changes to existing ones, each in its own transaction. A failed
 * statement is turned into an error first and then rolled back, so the caller sees the original
 * cause and not the outcome of the rollback. Saving is conditional on the project directory the
 * caller last saw, which makes a concurrent move of the session a conflict instead of a silent
 * overwrite.
 */
#include "db_utils/session_repository.hpp"

#include "platform/sql/sql.hpp"

#include <fmt/format.h>

namespace tovalo::db_utils {

namespace sql = platform::sql;

Result<void> SessionRepository::insert_session(const runtime::Session& session,
                                               const std::optional<runtime::SessionChatSettingsPair>& model,
                                               bool reconciled) const {
    auto tx = pool_->begin(sql::TransactionMode::Deferred);
    if (!tx) return Err(sql::database_error("Failed to begin transaction", tx.error()));
    // Both stay empty without a pair, so the row gets NULL for model and effort together, the
    // state that initialize_chat_settings_if_missing later fills.
    std::optional<std::string> chat_model;
    std::optional<std::string> chat_effort;
    if (model) {
        chat_model = model->model;
        chat_effort = model->reasoning_effort;
    }
    // Model and effort come from the separate pair, while revision and access mode come from the
    // session's own chat settings.
    auto r = (*tx)->execute(
        "INSERT INTO sessions ( id, name, title_source, project_directory, project_root_directory, project_hash, "
        "task_description, created_at, updated_at, video_analysis_prompt, chat_model, chat_reasoning_effort, "
        "chat_settings_revision, chat_settings_reconciled, chat_access_mode, chat_agent ) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)",
        {session.id, session.name, runtime::wire_name(session.title_source), session.project_directory,
         session.project_root_directory, session.project_hash, session.task_description, session.created_at,
         session.updated_at, session.video_analysis_prompt, chat_model, chat_effort, session.chat_settings.revision,
         reconciled, session.chat_settings.access_mode, runtime::wire_name(session.agent)});
    if (!r) {
        AppError e = sql::database_error("Failed to insert session", r.error());
        (void)tx->rollback();
        return Err(std::move(e));
    }
    if (auto c = tx->commit(); !c) return Err(sql::database_error("Failed to commit transaction", c.error()));
    return {};
}

// Saves name, title source, directory, hash and video prompt. The root directory, task description
// and chat settings are not written, so stale copies of them in the session do no harm.
Result<void> SessionRepository::update_session_record(const runtime::Session& session,
                                                      std::string_view expected_project_directory,
                                                      bool update_title) const {
    auto conn = pool_->acquire();
    if (!conn) return Err(sql::database_error("Failed to acquire connection", conn.error()));
    // The transaction is begun on a connection that stays owned by conn. Declared earlier, conn is
    // destroyed after tx and so outlives it.
    auto tx = sql::Transaction::begin(**conn, sql::TransactionMode::Immediate);
    if (!tx) return Err(sql::database_error("Failed to begin immediate transaction", tx.error()));

    // With update_title false, name and title source keep their stored values, so a title changed
    // elsewhere survives this save. updated_at rises by at least 1 even if the session carries an
    // older time.
    auto changed = (*tx)->execute(
        "UPDATE sessions SET name = CASE WHEN $9 THEN $1 ELSE name END, "
        "title_source = CASE WHEN $9 THEN $2 ELSE title_source END, project_directory = $3, project_hash = $4, "
        "updated_at = MAX(updated_at + 1, created_at, $5), video_analysis_prompt = $6 "
        "WHERE id = $7 AND project_directory = $8",
        {session.name, runtime::wire_name(session.title_source), session.project_directory, session.project_hash,
         session.updated_at, session.video_analysis_prompt, session.id, expected_project_directory, update_title});
    if (!changed) {
        AppError e = sql::database_error("Failed to update session", changed.error());
        (void)tx->rollback();
        return Err(std::move(e));
    }
    // No row matched: the directory differs from the expected one or the id does not exist. Both
    // are reported as the same conflict.
    if (*changed == 0) {
        (void)tx->rollback();
        return Err(AppError::conflict(fmt::format("Session '{}' changed before it could be saved", session.id)));
    }
    // No rollback follows a failed commit, which has already ended the transaction.
    if (auto c = tx->commit(); !c) return Err(sql::database_error("Failed to commit update transaction", c.error()));
    return {};
}

} // namespace tovalo::db_utils
