/*
 * Stores, tests, lists and deletes marker rows keyed by base session and run. Each function maps
 * the session id through base_session_id before it binds it, so a marker recorded under one form
 * of a session id is found under any other form with the same base.
 */
#include "db_utils/live_timeline_overlay_repository/repository.hpp"

#include "platform/sql/sql.hpp"
#include "utils/sessions/identifiers.hpp"

namespace tovalo::db_utils::live_timeline_overlay_repository {

using utils::sessions::base_session_id;

// A marker's presence is the whole fact; each call is one statement, so a test
// followed by a clear is two steps, not one.

Result<void> LiveTimelineOverlayRepository::record_pending_settled_run_reconciliation(std::string_view session_id,
                                                                                     std::string_view run_id) const {
    // OR IGNORE turns a uniqueness conflict into success, so a row the table already holds is left
    // as it is and the caller gets no error.
    TRY(pool_->execute(
        "INSERT OR IGNORE INTO chat_pending_terminal_overlay_cleanups (app_session_id, run_id) VALUES (?, ?)",
        {base_session_id(session_id), run_id}));
    return {};
}

Result<bool> LiveTimelineOverlayRepository::has_pending_settled_run_reconciliation(std::string_view session_id,
                                                                                  std::string_view run_id) const {
    // EXISTS yields exactly one row holding 0 or 1, so query_one fits an absent marker too: it
    // reads as 0 and gives false.
    const auto row = TRY(pool_->query_one(
        "SELECT EXISTS(SELECT 1 FROM chat_pending_terminal_overlay_cleanups WHERE app_session_id = ? AND run_id = ?) "
        "AS pending",
        {base_session_id(session_id), run_id}));
    return TRY(row.i64("pending")) != 0;
}

Result<std::vector<std::string>> LiveTimelineOverlayRepository::pending_settled_run_reconciliation_runs(
    std::string_view session_id) const {
    const auto rows = TRY(pool_->query(
        "SELECT run_id FROM chat_pending_terminal_overlay_cleanups WHERE app_session_id = ? ORDER BY run_id",
        {base_session_id(session_id)}));
    std::vector<std::string> runs;
    runs.reserve(rows.size());
    for (const auto& row : rows) runs.push_back(TRY(row.text("run_id")));
    return runs;
}

Result<void> LiveTimelineOverlayRepository::clear_pending_settled_run_reconciliation(std::string_view session_id,
                                                                                    std::string_view run_id) const {
    // A DELETE that matches no row still succeeds, so clearing an absent marker is no error.
    TRY(pool_->execute("DELETE FROM chat_pending_terminal_overlay_cleanups WHERE app_session_id = ? AND run_id = ?",
                       {base_session_id(session_id), run_id}));
    return {};
}

} // namespace tovalo::db_utils::live_timeline_overlay_repository
