// Sent authority across a session's scope. The ledger keeps each entry under
// the exact session id it was written for, so an operation sent through a
// scoped session ("::skills-agent") has its "sent" row there, not under the
// base id; before deciding that an operation still has to be sent, callers
// look across every session id of the scope. Blocking, like the repository.
#pragma once

#include "chat/operation_ledger/repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::operation_ledger::aliases {

using repository::ChatOperationLedgerEntry;
using repository::Outcome;

// The ids to examine: those with a stored "sent" row first; within each group
// the requested id, then the others in byte order; each once.
std::vector<std::string> scoped_operation_ledger_candidate_session_ids(
    std::string_view session_id, std::string_view operation_id,
    const std::vector<db_utils::OperationLedgerSessionRow>& rows);

// The entry as a complete sent entry: an absent result becomes a sent result
// completed at the entry's time.
ChatOperationLedgerEntry repaired_sent_entry(std::string_view operation_id, ChatOperationLedgerEntry entry);

// The repaired sent entry, rewritten under the session id that holds it; none
// when no session id of the scope holds sent authority; a load error only when
// none does.
Outcome<std::optional<ChatOperationLedgerEntry>> confirm_sent_operation_for_scope(
    const db_utils::SettingsRepository& repo, std::string_view session_id, std::string_view operation_id);

// The same on the blocking pool.
platform::async::Task<Outcome<std::optional<ChatOperationLedgerEntry>>> confirm_sent_operation_for_scope_async(
    std::shared_ptr<db_utils::SettingsRepository> repo, std::string session_id, std::string operation_id);

} // namespace tovalo::chat::operation_ledger::aliases
