/*
 * Keeps one row per app session and operation with its status, optional result and time of last
 * update. Ordinary saves pass through a guard in the upsert that refuses certain status changes,
 * and a canceled operation goes back to 'sending' through a separate conditional update. Both
 * report whether a row was really written, so callers must look at the value as well as the error.
 */
#include "db_utils/settings_repository.hpp"

#include "platform/sql/sql.hpp"

#include <fmt/format.h>

namespace tovalo::db_utils {

namespace sql = platform::sql;

// An operation that was never recorded is a success with an empty optional, not an error.
Result<std::optional<OperationLedgerRow>> SettingsRepository::load_operation_ledger_row(
    std::string_view app_session_id, std::string_view operation_id) const {
    auto row = pool_->query_optional(
        "SELECT status, result_json, updated_at FROM chat_operation_ledger WHERE app_session_id = $1 AND operation_id = $2",
        {app_session_id, operation_id});
    if (!row) return Err(sql::database_error("Failed to fetch operation ledger", row.error()));
    if (!*row) return std::optional<OperationLedgerRow>{};
    OperationLedgerRow out;
    out.status = TRY((*row)->text("status"));
    out.result_json = TRY((*row)->optional_text("result_json"));
    out.updated_at = TRY((*row)->i64("updated_at"));
    return std::optional<OperationLedgerRow>(std::move(out));
}

// Returns false when the guard refuses the change, which is not an error. A 'sent' row accepts
// only 'sent', a 'canceled' row refuses 'sending', and a 'sending' row refuses 'failed'. So
// sending to sent returns true, and a late canceled after that returns false and leaves the row
// alone. An accepted save replaces the result too, even with null. Times are not compared: the
// statuses alone decide.
Result<bool> SettingsRepository::save_operation_ledger_row(std::string_view app_session_id,
                                                           std::string_view operation_id, std::string_view status,
                                                           const std::optional<std::string>& result_json,
                                                           std::int64_t updated_at) const {
    // The guard runs inside the statement, so racing writers cannot undo "sent".
    auto r = pool_->execute(
        "INSERT INTO chat_operation_ledger ( app_session_id, operation_id, status, result_json, updated_at ) "
        "SELECT $1, $2, $3, $4, $5 ON CONFLICT (app_session_id, operation_id) DO UPDATE SET "
        "status = excluded.status, result_json = excluded.result_json, updated_at = excluded.updated_at "
        "WHERE NOT ( ( chat_operation_ledger.status = 'sent' AND excluded.status <> 'sent' ) "
        "OR ( chat_operation_ledger.status = 'canceled' AND excluded.status = 'sending' ) "
        "OR ( chat_operation_ledger.status = 'sending' AND excluded.status = 'failed' ) )",
        {app_session_id, operation_id, status, result_json, updated_at});
    if (!r) return Err(sql::database_error("Failed to save operation ledger", r.error()));
    return *r != 0;
}

// The way from 'canceled' back to 'sending' that the save guard blocks. It succeeds only if the
// time and result are still those the caller read. Of two callers that both read updated_at 100,
// the first gets 1; the second finds the row 'sending' and gets 0. The old result is cleared.
Result<std::uint64_t> SettingsRepository::reopen_canceled_operation_ledger_row(
    std::string_view app_session_id, std::string_view operation_id, std::int64_t expected_updated_at,
    const std::optional<std::string>& expected_result_json, std::int64_t reopened_at) const {
    // IS instead of = lets an expected null match a stored null.
    auto r = pool_->execute(
        "UPDATE chat_operation_ledger SET status = 'sending', result_json = NULL, updated_at = $5 "
        "WHERE app_session_id = $1 AND operation_id = $2 AND status = 'canceled' AND updated_at = $3 "
        "AND result_json IS $4",
        {app_session_id, operation_id, expected_updated_at, expected_result_json, reopened_at});
    if (!r) return Err(sql::database_error("Failed to reopen canceled operation", r.error()));
    return *r;
}

// One operation id can appear under several sessions; the most recently updated comes first.
Result<std::vector<OperationLedgerSessionRow>> SettingsRepository::load_operation_ledger_entries_for_operation(
    std::string_view operation_id) const {
    auto rows = pool_->query(
        "SELECT app_session_id, status, updated_at FROM chat_operation_ledger WHERE operation_id = $1 "
        "ORDER BY updated_at DESC",
        {operation_id});
    if (!rows) return Err(sql::database_error("Failed to fetch operation ledger", rows.error()));
    std::vector<OperationLedgerSessionRow> out;
    for (const auto& row : *rows) {
        OperationLedgerSessionRow r;
        r.app_session_id = TRY(row.text("app_session_id"));
        r.status = TRY(row.text("status"));
        r.updated_at = TRY(row.i64("updated_at"));
        out.push_back(std::move(r));
    }
    return out;
}

// Matches the exact session id only, so rows of ids scoped under it are not included. The query
// sets no order, so callers must not rely on one.
Result<std::vector<OperationLedgerPayloadRow>> SettingsRepository::load_operation_ledger_payloads_for_session(
    std::string_view app_session_id) const {
    auto rows = pool_->query(
        "SELECT operation_id, status, result_json, updated_at FROM chat_operation_ledger WHERE app_session_id = $1",
        {app_session_id});
    if (!rows) return Err(sql::database_error("Failed to fetch operation ledger payloads", rows.error()));
    std::vector<OperationLedgerPayloadRow> out;
    for (const auto& row : *rows) {
        OperationLedgerPayloadRow r;
        r.operation_id = TRY(row.text("operation_id"));
        r.status = TRY(row.text("status"));
        r.result_json = TRY(row.optional_text("result_json"));
        r.updated_at = TRY(row.i64("updated_at"));
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace tovalo::db_utils
