/*
 * Reads what the stored ledger says about one operation in a session's scope. Each of the three
 * queries moves its arguments into a blocking task, whose helper loads the operation's rows, drops
 * the rows of other scopes and takes the rest in the order the store returned them. The delivery
 * verdict and the accepted result also load the full entry behind a row, while the history check
 * needs only the rows. A read that fails ends the query with an error, so callers can tell it from
 * an empty ledger.
 */
#include "chat/outbox/service/ledger/operation_results.hpp"

#include "chat/operation_ledger/aliases.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/operation_ledger/status.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "utils/sessions/identifiers.hpp"

#include <utility>
#include <vector>

namespace tovalo::chat::outbox::service::ledger {

namespace {

namespace ledger_status = operation_ledger::status;
using SettingsPtr = std::shared_ptr<db_utils::SettingsRepository>;

// All conditions must hold together. A "sending" entry without a result, or whose result lacks
// `accepted_at`, is not accepted in flight and counts only as an attempt.
bool is_accepted_in_flight(const contracts::ChatOperationLedgerEntry& entry) {
    return entry.status == ledger_status::kSending && entry.result &&
           entry.result->status == contracts::ChatSendStatus::Sending && entry.result->accepted_at.has_value();
}

// The ledger reports its failures as texts.
AppError ledger_read_error(std::string text) { return AppError::internal_error(std::move(text)); }

// Nothing is sorted here: the order is the one the loader returns, and `std::erase_if` keeps it
// for the rows that stay. Both walks below depend on it, since they stop at the first row that
// decides.
Result<std::vector<db_utils::OperationLedgerSessionRow>> scope_rows_newest_first(
    const db_utils::SettingsRepository& settings, std::string_view session_id, std::string_view operation_id) {
    auto rows = TRY(settings.load_operation_ledger_entries_for_operation(operation_id));
    std::erase_if(rows, [&](const db_utils::OperationLedgerSessionRow& row) {
        return !belongs_to_session_scope(session_id, row.app_session_id);
    });
    return rows;
}

Result<OperationLedgerAuthority> operation_ledger_authority_blocking(const db_utils::SettingsRepository& settings,
                                                                     const std::string& session_id,
                                                                     const std::string& operation_id) {
    // Asked before the rows are loaded, so a confirmed send ends the query without looking at any
    // entry.
    auto confirmed = operation_ledger::aliases::confirm_sent_operation_for_scope(settings, session_id, operation_id);
    if (!confirmed) return Err(ledger_read_error(std::move(confirmed).error()));
    if (*confirmed) return OperationLedgerAuthority::SentProof;
    const auto rows = TRY(scope_rows_newest_first(settings, session_id, operation_id));
    bool attempted = false;
    for (const auto& row : rows) {
        // The row's own status is enough for sent proof, so the full entry is loaded only for rows
        // that are not sent.
        if (ledger_status::operation_has_sent_authority(row.status)) return OperationLedgerAuthority::SentProof;
        auto entry = operation_ledger::repository::load_operation_ledger_entry(settings, row.app_session_id,
                                                                               operation_id);
        if (!entry) return Err(ledger_read_error(std::move(entry).error()));
        // A row without a loadable entry adds no evidence. If this holds for each row, the verdict
        // is `Unrecorded`, although the history query answers true for the same rows.
        if (!*entry) continue;
        if (is_accepted_in_flight(**entry)) return OperationLedgerAuthority::AcceptedInFlight;
        // An attempt is only noted, because a later row may decide more. With a canceled but
        // accepted entry first and an accepted "sending" entry second, the flag is set on the
        // first and the second still returns `AcceptedInFlight`.
        attempted = attempted || operation_entry_has_attempt_evidence(**entry);
    }
    return attempted ? OperationLedgerAuthority::AttemptWithoutProof : OperationLedgerAuthority::Unrecorded;
}

Result<std::optional<contracts::ChatSendResult>> accepted_operation_result_blocking(
    const db_utils::SettingsRepository& settings, const std::string& session_id, const std::string& operation_id) {
    const auto rows = TRY(scope_rows_newest_first(settings, session_id, operation_id));
    // Unlike the verdict above, this walk does not stop at a sent row. It looks only for an
    // accepted entry still in flight.
    for (const auto& row : rows) {
        auto entry = operation_ledger::repository::load_operation_ledger_entry(settings, row.app_session_id,
                                                                               operation_id);
        if (!entry) return Err(ledger_read_error(std::move(entry).error()));
        if (*entry && is_accepted_in_flight(**entry)) return (*entry)->result;
    }
    return std::optional<contracts::ChatSendResult>{};
}

Result<bool> operation_history_blocking(const db_utils::SettingsRepository& settings, const std::string& session_id,
                                        const std::string& operation_id) {
    const auto rows = TRY(scope_rows_newest_first(settings, session_id, operation_id));
    // Entries are not loaded, so a row of any status counts as history.
    return !rows.empty();
}

} // namespace

// The relation works both ways: two sessions with the same base id lie in each other's scope.
bool belongs_to_session_scope(std::string_view session_id, std::string_view other) {
    return other == session_id || utils::sessions::base_session_id(other) == utils::sessions::base_session_id(session_id);
}

bool operation_entry_has_attempt_evidence(const contracts::ChatOperationLedgerEntry& entry) {
    if (entry.status == ledger_status::kSent || entry.status == ledger_status::kSending) return true;
    if (entry.status == ledger_status::kCanceled) return entry.result && entry.result->accepted_at.has_value();
    // Any other status is no evidence, even when the entry carries an accepted result.
    return false;
}

// Plain functions, not coroutines: the blocking lambdas own their captures.
platform::async::Task<Result<OperationLedgerAuthority>> operation_ledger_authority_for_session_scope(
    SettingsPtr settings, std::string session_id, std::string operation_id) {
    // The helper takes references, and they point into the lambda's own captures. They stay valid
    // for the whole blocking call, whatever the caller does with its arguments.
    return platform::async::spawn_blocking(
        [settings = std::move(settings), session_id = std::move(session_id), operation_id = std::move(operation_id)] {
            return operation_ledger_authority_blocking(*settings, session_id, operation_id);
        });
}

platform::async::Task<Result<std::optional<contracts::ChatSendResult>>> accepted_operation_result_for_session_scope(
    SettingsPtr settings, std::string session_id, std::string operation_id) {
    return platform::async::spawn_blocking(
        [settings = std::move(settings), session_id = std::move(session_id), operation_id = std::move(operation_id)] {
            return accepted_operation_result_blocking(*settings, session_id, operation_id);
        });
}

platform::async::Task<Result<bool>> operation_id_has_history_for_session_scope(SettingsPtr settings,
                                                                              std::string session_id,
                                                                              std::string operation_id) {
    return platform::async::spawn_blocking(
        [settings = std::move(settings), session_id = std::move(session_id), operation_id = std::move(operation_id)] {
            return operation_history_blocking(*settings, session_id, operation_id);
        });
}

} // namespace tovalo::chat::outbox::service::ledger
