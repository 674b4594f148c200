// What the operation ledger records for one operation across a session's
// scope (the session and every session with the same base session id): a
// verdict on its delivery, the send result the agent accepted for it, and
// whether the ledger has seen the operation at all.
#pragma once

#include "chat/contracts/runs.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::chat::outbox::service::ledger {

enum class OperationLedgerAuthority {
    SentProof,            // the ledger proves the operation was sent
    AcceptedInFlight,     // still "sending", with a result the agent accepted
    AttemptWithoutProof,  // a send was attempted, nothing proves it arrived
    Unrecorded,           // nothing of the above
};

// A ledger row or an active run of `other` belongs to the scope of `session_id`.
bool belongs_to_session_scope(std::string_view session_id, std::string_view other);

// "sent" and "sending" always; "canceled" only with an accepted result.
bool operation_entry_has_attempt_evidence(const contracts::ChatOperationLedgerEntry& entry);

// The first decisive step wins: sent proof across the scope, then the rows of
// the operation newest first. A failed read is an error, never a verdict.
platform::async::Task<Result<OperationLedgerAuthority>> operation_ledger_authority_for_session_scope(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id);

// The accepted result of the newest ledger entry of the scope that is still
// "sending" with an "acceptedAt"; none when there is no such entry.
platform::async::Task<Result<std::optional<contracts::ChatSendResult>>> accepted_operation_result_for_session_scope(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id);

// Any stored ledger row of the operation in the scope; the ledger's memory
// fallback is not consulted.
platform::async::Task<Result<bool>> operation_id_has_history_for_session_scope(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id);

} // namespace tovalo::chat::outbox::service::ledger
