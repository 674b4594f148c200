// What the outbox's drain tasks ask of the outbox drain, the operation ledger
// and the send attempts: one drain step, the next drainable entry, load-time
// recovery, the reconciliations of sending and sent entries, and the exact
// selection preflight. The services are found in the application handle's
// shared state; an application without registered services gets the
// program's own.
#pragma once

#include "agents/dispatch/selection/permit.hpp"
#include "chat/contracts/runs.hpp"
#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/model/records/requests.hpp"
#include "chat/outbox/service/scope/entries.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox::service::drain {

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using Entry = model::records::WorkspaceChatOutboxEntry;
using Entries = std::vector<Entry>;
using CommandResult = model::records::WorkspaceChatOutboxCommandResult;
using agents::dispatch::selection::ChatSelectionPermit;
using runs::registry::OutboxStartCancelGuard;

// The step made progress; the drain looks again.
struct StepContinue {
    std::optional<contracts::ChatSendResult> accepted;
};
// The drain pass ends with this result.
struct StepFinished {
    CommandResult result;
};
using DrainStepOutcome = std::variant<StepContinue, StepFinished>;

// A send that stop-and-send-now already preflighted: the scope's guard and the
// permit, both handed on to the step.
struct PrevalidatedSend {
    OutboxStartCancelGuard guard;
    ChatSelectionPermit permit;
};

struct DrainableEntries {
    Entries entries;             // possibly with held inter-session messages
    std::optional<Entry> next;   // the first queued auto-drain entry after the holds
};

struct ReconciledEntries {
    Entries entries;
    bool changed = false;
};

// What the operation ledger holds for the operations of a list of entries:
// those it proves sent and those whose delivery it cannot confirm.
struct CommitAuthoritySnapshot {
    scope::OperationIds sent;
    scope::OperationIds unconfirmed;

    bool names_any_operation() const { return !sent.empty() || !unconfirmed.empty(); }
};

// The permit, or the user-facing text of a refused selection.
using SelectionPreflight = std::expected<ChatSelectionPermit, std::string>;

class OutboxDrainServices {
public:
    virtual ~OutboxDrainServices();

    // One drain step for `entry`: claim it as sending, roll back and preflight
    // when needed, send, handle the failure. `steer_lane` is true only for the
    // strict steer lane, which delivers only into an active run.
    virtual platform::async::Task<Result<DrainStepOutcome>> attempt_next_entry(
        AppPtr app, std::string session_id, Entry entry, std::int64_t now,
        std::optional<PrevalidatedSend> prevalidated, bool steer_lane) = 0;
    // The session's visible list after load-time recovery.
    virtual platform::async::Task<Result<Entries>> recovered_visible_entries(AppPtr app, std::string session_id) = 0;
    virtual platform::async::Task<Result<DrainableEntries>> next_drainable_entry(AppPtr app, std::string session_id,
                                                                                 Entries entries) = 0;
    // Every sending entry reconciled with the agent back end; the reloaded list.
    virtual platform::async::Task<Result<ReconciledEntries>> reconcile_sending_entries_from_protocol(
        AppPtr app, std::string session_id, Entries entries) = 0;
    // Entries of operations the ledger records as sent leave the list;
    // `changed` tells whether any did.
    virtual platform::async::Task<Result<ReconciledEntries>> reconcile_sent_ledger_entries(
        AppPtr app, std::string session_id, Entries entries) = 0;
    // For a delivery to the session itself. An error means the preflight could
    // not run at all.
    virtual platform::async::Task<Result<SelectionPreflight>> preflight_exact_entry_selection(
        AppPtr app, std::string session_id, Entry entry) = 0;

    // The ledger queries of a submission, over the session's base scope.
    virtual platform::async::Task<Result<bool>> operation_id_has_history_for_session_scope(
        AppPtr app, std::string session_id, std::string operation_id) = 0;
    // The accepted result of a ledger entry still "sending", if any.
    virtual platform::async::Task<Result<std::optional<contracts::ChatSendResult>>>
    accepted_operation_result_for_session_scope(AppPtr app, std::string session_id, std::string operation_id) = 0;
    virtual platform::async::Task<Result<CommitAuthoritySnapshot>> commit_authority_for_entries(
        AppPtr app, std::string session_id, Entries entries) = 0;
};

// Each through the registered services, else the program's own.
platform::async::Task<Result<DrainStepOutcome>> attempt_next_entry(AppPtr app, std::string session_id, Entry entry,
                                                                   std::int64_t now,
                                                                   std::optional<PrevalidatedSend> prevalidated,
                                                                   bool steer_lane);
platform::async::Task<Result<Entries>> recovered_visible_entries(AppPtr app, std::string session_id);
platform::async::Task<Result<DrainableEntries>> next_drainable_entry(AppPtr app, std::string session_id,
                                                                     Entries entries);
platform::async::Task<Result<ReconciledEntries>> reconcile_sending_entries_from_protocol(AppPtr app,
                                                                                         std::string session_id,
                                                                                         Entries entries);
platform::async::Task<Result<ReconciledEntries>> reconcile_sent_ledger_entries(AppPtr app, std::string session_id,
                                                                               Entries entries);
platform::async::Task<Result<SelectionPreflight>> preflight_exact_entry_selection(AppPtr app,
                                                                                  std::string session_id, Entry entry);

platform::async::Task<Result<bool>> operation_id_has_history_for_session_scope(AppPtr app, std::string session_id,
                                                                              std::string operation_id);
platform::async::Task<Result<std::optional<contracts::ChatSendResult>>> accepted_operation_result_for_session_scope(
    AppPtr app, std::string session_id, std::string operation_id);
platform::async::Task<Result<CommitAuthoritySnapshot>> commit_authority_for_entries(AppPtr app,
                                                                                    std::string session_id,
                                                                                    Entries entries);

// One step for the entry at the wall clock's time with the guard and the
// permit; the step's result is dropped, its error returned.
platform::async::Task<Result<void>> send_prevalidated_entry(AppPtr app, std::string session_id, Entry entry,
                                                            OutboxStartCancelGuard guard,
                                                            ChatSelectionPermit permit);
// The recovered visible list with `outcome` and no accepted operation.
platform::async::Task<Result<CommandResult>> load_session_result(AppPtr app, std::string session_id,
                                                                 model::records::WorkspaceChatOutboxOutcome outcome);

} // namespace tovalo::chat::outbox::service::drain
