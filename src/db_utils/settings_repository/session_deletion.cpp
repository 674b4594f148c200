/*
 * Removes a session and the rows that refer to it in a single transaction. The outer method opens
 * the transaction, deletes the command output rows and collects their paths, has the helper clear
 * the remaining references, then deletes the session row and commits. A failure at any step
 * returns before the commit, so either everything goes or nothing does.
 */
#include "db_utils/settings_repository.hpp"

#include "db_utils/command_output_repository/repository.hpp"
#include "platform/sql/sql.hpp"
#include "utils/sessions/identifiers.hpp"

#include <fmt/format.h>

#include <string>

namespace tovalo::db_utils {

namespace sql = platform::sql;

Result<void> SettingsRepository::delete_session_scoped_references_in_transaction(sql::Transaction& tx,
                                                                                 std::string_view session_id) const {
    // The id itself, the id followed by exactly the marker, or by the marker and
    // "::": never an id that merely starts with this one.
    const std::string marker(utils::sessions::kSkillsAgentMarker);
    // With id s1 and marker M, the deletes below match s1, s1M and s1M::x, but not s10 or s1Mx.
    // Comparing with substr and length keeps % or _ inside an id from acting as a wildcard, as
    // they would in LIKE.
    const std::string scoped = marker + "::";
    auto ledger = tx->execute(
        "DELETE FROM chat_operation_ledger WHERE app_session_id = $1 OR app_session_id = $1 || $2 OR "
        "( substr(app_session_id, 1, length($1)) = $1 AND substr(app_session_id, length($1) + 1, length($3)) = $3 )",
        {session_id, marker, scoped});
    if (!ledger) return Err(sql::database_error("Failed to delete operation ledger", ledger.error()));
    // Links carry their base session, so this one comparison also takes those of scoped app
    // sessions.
    auto links = tx->execute("DELETE FROM codex_session_links WHERE base_session_id = $1", {session_id});
    if (!links) return Err(sql::database_error("Failed to delete session links", links.error()));
    auto outbox = tx->execute(
        "DELETE FROM workspace_chat_outbox WHERE session_id = $1 OR session_id = $1 || $2 OR "
        "( substr(session_id, 1, length($1)) = $1 AND substr(session_id, length($1) + 1, length($3)) = $3 )",
        {session_id, marker, scoped});
    if (!outbox) return Err(sql::database_error("Failed to delete session outbox", outbox.error()));
    // The project row stays and only loses its active session.
    auto active = tx->execute(
        "UPDATE project_workspace_state SET active_session_id = NULL, updated_at = $1 WHERE active_session_id = $2",
        {now_millis(), session_id});
    if (!active) return Err(sql::database_error("Failed to clear project active sessions", active.error()));
    return {};
}

Result<std::vector<std::string>> SettingsRepository::delete_session_with_scoped_references(
    std::string_view session_id) const {
    // Immediate: the command output paths read are the rows deleted.
    auto tx = pool_->begin(sql::TransactionMode::Immediate);
    if (!tx) return Err(sql::database_error("Failed to begin session deletion", tx.error()));
    auto paths = TRY(command_output_repository::delete_for_session_in_transaction(*tx, session_id));
    TRY(delete_session_scoped_references_in_transaction(*tx, session_id));
    // Deleting an id that has no row still succeeds.
    auto session = (*tx)->execute("DELETE FROM sessions WHERE id = $1", {session_id});
    if (!session) return Err(sql::database_error("Failed to delete session", session.error()));
    if (auto c = tx->commit(); !c) return Err(sql::database_error("Failed to commit session deletion", c.error()));
    // Reached only after the commit, so the caller never receives paths whose rows still exist.
    return paths;
}

} // namespace tovalo::db_utils
