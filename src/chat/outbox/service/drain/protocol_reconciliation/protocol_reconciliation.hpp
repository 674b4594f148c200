// Sending entries whose fate the outbox cannot tell (the process stopped while
// the operation was handed to the agent, or the agent's answer was unclear)
// are settled from the agent's own saved history: an operation found there is
// committed and leaves every outbox of the scope; one absent from it whose
// stop-and-send-now handoff already authorized a replay is requeued once its
// ledger acceptance is revoked; one that provably never reached the agent
// goes back to the queue; any other entry is held for the user to check the
// timeline. The history lookup and the revocation run without an outbox lock;
// each outbox change is its own read-modify-write that only touches an entry
// still exactly as it was read.
#pragma once

#include "chat/contracts/runs.hpp"
#include "chat/outbox/model/records/entry.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox::service::drain::protocol_reconciliation {

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using Entry = model::records::WorkspaceChatOutboxEntry;
using Entries = std::vector<Entry>;

inline constexpr std::string_view kProtocolReconciliationLogTarget =
    "app::chat::outbox::service::drain::protocol_reconciliation";

struct ReconciledSendingEntries {
    Entries entries;         // the session's list as stored afterwards
    bool committed = false;  // at least one operation was found in the history
};

// Every "sending" entry of `entries`, in order, one at a time, as abandoned
// ones; the first error ends the walk. Then the session's current list.
platform::async::Task<Result<ReconciledSendingEntries>> reconcile_sending_entries_from_protocol(
    AppPtr app, std::string session_id, Entries entries);

// Why a sending entry is reconciled: the send that claimed it answered
// ambiguously (its agent may still be saving the message), or nobody owns the
// entry any more (a stopped process left it "sending").
enum class SendingEntryOrigin { AmbiguousAnswer, Abandoned };

// The committed result when the history holds the entry's operation (it has
// then left the scope's outboxes); none when the entry was requeued or held.
// An abandoned entry the history lacks returns to the queue (auto-drained,
// its error cleared, its hold reason kept) when the ledger proves that it
// never reached the agent: no attempt recorded in the scope (whatever the
// lookup answered), or an attempt the agent never accepted. Only a new turn
// qualifies (may_return_unsent_entry). A failed lookup is logged; it is not
// an error.
platform::async::Task<Result<std::optional<contracts::ChatSendResult>>> reconcile_one_sending_entry_from_protocol(
    AppPtr app, std::string session_id, Entry entry, std::optional<std::string> hold_reason,
    SendingEntryOrigin origin = SendingEntryOrigin::AmbiguousAnswer);

// Not a rollback entry, not a steer, not accepted into a turn.
bool may_return_unsent_entry(const Entry& entry);

// The stored entry equal to `snapshot` (a "sending" one) becomes "queued" and
// auto-drained again, without an error.
platform::async::Task<Result<void>> return_unsent_entry_to_queue(AppPtr app, std::string session_id, Entry snapshot);

// The stored entry equal to `snapshot` (a "sending" one) becomes "queued"
// without auto-drain, with the manual-recovery text and `hold_reason`.
platform::async::Task<Result<void>> hold_sending_entry_for_manual_recovery(AppPtr app, std::string session_id,
                                                                          Entry snapshot,
                                                                          std::optional<std::string> hold_reason);

// The operation is absent from the history and a replay was authorized: the
// ledger acceptance of exactly the accepted run, thread and turn is revoked,
// then the stored entry equal to `entry` is requeued. Without an acceptance
// the entry is held instead and nothing is revoked.
platform::async::Task<Result<void>> authorize_replay_after_exact_absence(AppPtr app, std::string session_id,
                                                                        Entry entry);

// Handoff dedicated, no acceptance, no expected run, queued in the queue mode,
// auto-drained, no hold reason; "error" and "updatedAt" kept.
Entry apply_authorized_replay_transition(Entry entry);

} // namespace tovalo::chat::outbox::service::drain::protocol_reconciliation
