/*
 * Turns a submit request into an outbox entry, commits it together with its fingerprint, and
 * answers with either the stored submission or the session's list. prepare_and_store_submission
 * runs the steps in order: settings and authority, agent checks, building the entry, storing it,
 * finishing. No persist lock is held across the building step, so its findings can go stale;
 * store_submission_entry takes the lock, reads the list again and decides on that reading. The
 * chat-settings authority is held until the entry is stored and let go before the finishing step.
 */
#include "chat/outbox/service/commands/submit/preparation.hpp"

#include "chat/chat_settings/reconciliation.hpp"
#include "chat/outbox/model/identity.hpp"
#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/active_run_scope.hpp"
#include "chat/outbox/service/commands/submit/operation_identity.hpp"
#include "chat/outbox/service/commands/submit/validation.hpp"
#include "chat/outbox/service/drain/services.hpp"
#include "chat/outbox/service/ledger/commit_authority.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/session_messages/envelope/envelope.hpp"
#include "chat/session_messages/stored/queue.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/sql/sql.hpp"
#include "utils/seams/step_hook.hpp"
#include "utils/sessions/identifiers.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::chat::outbox::service::commands::submit::preparation {

namespace {

namespace persistence = storage::persistence;
namespace reconciliation = tovalo::commands::project::sessions::workspace::chat_settings::reconciliation;
using model::records::WorkspaceChatOutboxStatus;
using model::records::WorkspaceChatOutboxSubmitIntent;
using model::records::WorkspaceChatSpeedMode;

AppError changed_message() { return AppError::conflict(std::string(validation::kChangedMessage)); }

bool has_operation(const Entries& entries, std::string_view operation_id) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const Entry& entry) { return entry.operation_id == operation_id; });
}

// The pointer refers into the caller's vector, so it must not be used after that vector is
// changed, moved or destroyed. Null means that no entry carries the operation id.
const Entry* first_with_operation(const Entries& entries, std::string_view operation_id) {
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const Entry& entry) { return entry.operation_id == operation_id; });
    return it == entries.end() ? nullptr : &*it;
}

// What the session's agent cannot do.
Result<void> check_agent_capabilities(const tovalo::runtime::Session& session, const Request& request) {
    // Only this agent is restricted; for the others neither the intent nor the speed mode is
    // looked at.
    if (session.agent != tovalo::runtime::ChatAgent::Claude) return {};
    if (request.intent == WorkspaceChatOutboxSubmitIntent::ReplaceLatest) {
        return Err(AppError::validation_error("This agent cannot replace a sent message."));
    }
    if (request.speed_mode != WorkspaceChatSpeedMode::Standard) {
        return Err(AppError::validation_error("This agent does not support the speed setting."));
    }
    return {};
}

// The pair can be missing in two ways with different answers: settings that fail to resolve give a
// validation error, while settings that resolve to nothing give a conflict.
Result<tovalo::runtime::SessionChatSettingsPair> session_pair(const tovalo::runtime::Session& session) {
    auto pair = session.chat_settings.canonical_pair();
    if (!pair) return Err(AppError::validation_error(std::move(pair).error()));
    if (!*pair) return Err(AppError::conflict("Session chat settings are not initialized"));
    return std::move(**pair);
}

// Plain functions: lambdas for the blocking pool written in a coroutine's
// body free their captures twice under g++ 12.
platform::async::Task<Result<std::optional<std::string>>> load_stored_json(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id) {
    // The closure owns both the repository pointer and the id, so the read on the pool does not
    // depend on the caller's frame.
    return platform::async::spawn_blocking([settings = std::move(settings), session_id = std::move(session_id)] {
        return settings->load_workspace_chat_outbox(session_id);
    });
}

// Everything the transaction needs, held by value so that it can move to the blocking pool. It is
// filled by position, and the first five members are all strings: reordering them would still
// compile while swapping, say, the base session id with the session id.
struct IdentityWrite {
    std::string base_session_id;
    std::string session_id;
    std::string operation_id;
    std::string fingerprint;
    std::string entries_json;
    std::int64_t updated_at = 0;
    std::optional<db_utils::NewSessionMessage> message;
};

// The transaction: begun IMMEDIATE, rolled back by its guard whenever it
// does not commit. False: another fingerprint was recorded.
Result<bool> write_identity_transaction(db_utils::SettingsRepository& settings, const IdentityWrite& write) {
    // An immediate transaction takes the write lock at its start, so no other writer can record a
    // fingerprint between the comparison and the write inside the save call.
    auto tx = settings.pool()->begin(platform::sql::TransactionMode::Immediate);
    if (!tx) return Err(platform::sql::database_error("Failed to begin workspace chat outbox identity transaction", tx.error()));
    const auto stored = TRY(db_utils::SettingsRepository::save_workspace_chat_outbox_with_operation_identity(
        tx->connection(), write.base_session_id, write.session_id, write.operation_id, write.fingerprint,
        write.entries_json, write.updated_at, write.message));
    // Another fingerprint is an answer here, not an error: false becomes an empty optional in
    // store_submission_entry and the changed-message conflict in prepare_and_store_submission. The
    // rollback is explicit so that its failure can be reported.
    if (!stored) {
        if (auto rolled_back = tx->rollback(); !rolled_back) {
            return Err(platform::sql::database_error("Failed to roll back conflicting workspace chat operation identity",
                                                     rolled_back.error()));
        }
        return false;
    }
    if (auto committed = tx->commit(); !committed) {
        return Err(platform::sql::database_error("Failed to commit workspace chat outbox operation identity",
                                                 committed.error()));
    }
    return true;
}

platform::async::Task<Result<bool>> run_identity_transaction(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                             IdentityWrite write) {
    return platform::async::spawn_blocking([settings = std::move(settings), write = std::move(write)] {
        return write_identity_transaction(*settings, write);
    });
}

// Reads the entry from the list about to be stored, so the row agrees with what is saved. An entry
// without a session message, or one no longer in the list, gives no row.
std::optional<db_utils::NewSessionMessage> session_message_row(const Entries& entries, std::string_view operation_id,
                                                               std::string_view base_session_id, std::int64_t now) {
    const Entry* entry = first_with_operation(entries, operation_id);
    if (!entry || !entry->session_message) return std::nullopt;
    const auto record = entry->session_message->record(entry->hold_reason.has_value());
    db_utils::NewSessionMessage row;
    row.operation_id = entry->operation_id;
    // The recipient is recorded under the base session id, the same key as the operation's
    // identity, not under the id of the submitting session.
    row.recipient_session_id = std::string(base_session_id);
    row.sender_session_id = record.sender_session_id;
    row.sender_call_id = record.sender_call_id;
    row.sender_run_id = record.sender_run_id;
    row.chain_id = record.chain_id;
    row.hop = record.hop;
    row.created_at = now;
    row.sender_thread_id = record.sender_thread_id;
    // Converted by numeric value, so both enumerations must keep the same numbers for the same
    // delivery.
    row.delivery = static_cast<db_utils::SessionMessageDelivery>(static_cast<int>(record.delivery));
    return row;
}

// Chooses the placement handed to upsert_entry. An intent other than Enqueue gives true. Enqueue
// gives none while an entry with the same queue_id is listed and not Sending, otherwise false:
// with queue_id "q1" listed once as Sending the result is false, and with it listed in another
// status the result is none.
std::optional<bool> placement_for(const Entries& entries, const Entry& entry, WorkspaceChatOutboxSubmitIntent intent) {
    if (intent != WorkspaceChatOutboxSubmitIntent::Enqueue) return true;
    const bool waiting = std::any_of(entries.begin(), entries.end(), [&](const Entry& listed) {
        return listed.queue_id == entry.queue_id && listed.status != WorkspaceChatOutboxStatus::Sending;
    });
    if (waiting) return std::nullopt;
    return false;
}

// Algorithm of the storage step, after the lock is held and the list read.
Result<StoredEntries> change_for_submission(const Entries& current, const Entry& entry,
                                            WorkspaceChatOutboxSubmitIntent intent) {
    // A repeat of a listed operation must also pass the check on its expected run. It is made
    // here, under the lock, because the entry may have changed since the intent was prepared.
    if (const Entry* same = first_with_operation(current, entry.operation_id)) {
        TRY(validation::validate_operation_target_transition(same->expected_active_run_id,
                                                             entry.expected_active_run_id));
    }
    // The upsert works on a copy, so the placement is computed from the list as it was before the
    // entry went in.
    auto upserted = TRY(upsert_submission_entry_unless_sending_duplicate(current, entry,
                                                                         placement_for(current, entry, intent)));
    upserted.entries = model::runtime::normalize_runtime_entries(std::move(upserted.entries));
    // Storing an identity beside an empty list would make the next submission of this operation
    // look like one that was removed, and store_submission_entry would refuse it.
    if (upserted.entries.empty()) {
        return Err(AppError::storage_error("A workspace chat operation identity cannot be stored without its outbox entry."));
    }
    return upserted;
}

// The returned change owns the snapshot and the time, so it can run after this call has ended. It
// is applied to the list it is given then, which may differ from the one the snapshot was taken
// for.
persistence::EntriesChange commit_authority_reconciliation(drain::CommitAuthoritySnapshot snapshot, std::int64_t now) {
    return [snapshot = std::move(snapshot), now](Entries entries) {
        return ledger::reconcile_entry_commit_authority_snapshot(std::move(entries), snapshot.sent,
                                                                 snapshot.unconfirmed, now)
            .entries;
    };
}

// The reference parameters must outlive every suspension in here; the caller meets this by
// awaiting the task at once with its own locals.
platform::async::Task<Result<SubmissionIntent>> prepare_submission_intent(
    AppPtr app, const Request& request, const std::optional<SessionMessageSubmission>& message,
    const std::string& fingerprint, const tovalo::runtime::SessionChatSettingsPair& current_pair) {
    auto entries = co_await persistence::ensure_session_loaded(app, request.session_id);
    if (!entries) co_return Err(std::move(entries).error());
    auto existing = validation::existing_entry_for_submit(*entries, request);
    if (!existing) co_return Err(std::move(existing).error());
    std::optional<session_messages::SessionMessageOrigin> existing_origin;
    // The origin is taken over only from an entry of the same operation. A match under another
    // operation id must not lend its origin to this one.
    if (*existing && (*existing)->operation_id == request.operation_id) existing_origin = (*existing)->session_message;

    // The payload check, the history check and the selection all use this second reading; only
    // existing_origin comes from the first.
    auto reloaded = co_await persistence::ensure_session_loaded(app, request.session_id);
    if (!reloaded) co_return Err(std::move(reloaded).error());
    auto current = validation::existing_entry_for_submit(*reloaded, request);
    if (!current) co_return Err(std::move(current).error());
    if (auto same = validation::validate_existing_operation_payload(*current, request); !same) {
        co_return Err(std::move(same).error());
    }

    // An operation missing from this list may still be known elsewhere, and accepting it could
    // deliver the message twice. The scope's outboxes are asked first and the delivery history
    // only if they do not know it; a hit in either gives the conflict.
    if (!has_operation(*reloaded, request.operation_id)) {
        auto in_scope = co_await scope::outbox_scope_contains_operation(app, request.session_id, request.operation_id);
        if (!in_scope) co_return Err(std::move(in_scope).error());
        bool known = *in_scope;
        if (!known) {
            auto history = co_await drain::operation_id_has_history_for_session_scope(app, request.session_id,
                                                                                      request.operation_id);
            if (!history) co_return Err(std::move(history).error());
            known = *history;
        }
        if (known) {
            co_return Err(AppError::conflict(
                "This operation has prior delivery history that cannot be safely matched to this request. Check the "
                "timeline before sending a new message."));
        }
    }

    auto snapshot = validation::resolve_submission_selection_snapshot(*current, request, current_pair);
    if (!snapshot) co_return Err(std::move(snapshot).error());
    // A copy of the request is converted, because the original's operation id and intent are still
    // needed below.
    auto entry = Request(request).into_entry(std::move(*snapshot));
    if (message) {
        entry.session_message = message->origin;
        // The hold reason and auto_drain change together, so an entry waiting for approval is not
        // marked for automatic draining. Without a reason auto_drain stays as into_entry set it.
        if (message->hold_reason) {
            entry.hold_reason = message->hold_reason;
            entry.auto_drain = false;
        }
    } else {
        // With no message supplied by the caller the request counts as a client's, so an id with
        // the session-message prefix passes only if an origin was found above.
        auto origin = client_session_message(request.operation_id, existing_origin, request.intent);
        if (!origin) co_return Err(std::move(origin).error());
        entry.session_message = std::move(*origin);
    }
    co_return SubmissionIntent{request.session_id, std::move(entry), fingerprint, request.intent};
}

platform::async::Task<Result<PreparationAnswer>> finish_submission_preparation(AppPtr app, StoredEntries stored,
                                                                               SubmissionIntent intent) {
    // For a new or updated entry the pieces are moved into the answer; the duplicate path below
    // answers with a list alone.
    if (!stored.duplicate) {
        co_return PreparationAnswer(StoredSubmission{std::move(intent.session_id), std::move(intent.entry),
                                                     std::move(stored.entries), intent.intent});
    }
    const auto& session_id = intent.session_id;
    // While a drain or a run is active the sending entry may still have a live owner, so its state
    // is left alone and the list is returned as stored.
    if (!has_operation(stored.entries, intent.entry.operation_id) || storage::drain_state::is_session_draining(session_id) ||
        session_has_active_run(session_id)) {
        co_return PreparationAnswer(operation_identity::complete(stored.entries));
    }
    auto snapshot = co_await drain::commit_authority_for_entries(app, session_id, stored.entries);
    if (!snapshot) co_return Err(std::move(snapshot).error());
    // With no operation named as sent or unconfirmed there is nothing to settle, and the list is
    // not mutated.
    if (!snapshot->names_any_operation()) co_return PreparationAnswer(operation_identity::complete(stored.entries));
    auto reconciled = co_await persistence::mutate_session_entries_by(
        app, session_id, false, commit_authority_reconciliation(std::move(*snapshot), model::runtime::now_epoch_ms()));
    if (!reconciled) co_return Err(std::move(reconciled).error());
    co_return PreparationAnswer(operation_identity::complete(*reconciled));
}

} // namespace

Result<std::optional<session_messages::SessionMessageOrigin>> client_session_message(
    std::string_view operation_id, const std::optional<session_messages::SessionMessageOrigin>& existing,
    WorkspaceChatOutboxSubmitIntent intent) {
    // The prefix is reserved: a client can resubmit such an entry but not create one. Without an
    // existing origin the id is refused; with one, an intent other than Enqueue marks it approved,
    // and Enqueue keeps the approval as it was.
    if (!operation_id.starts_with(session_messages::envelope::kSessionMessageOperationPrefix)) return std::optional<session_messages::SessionMessageOrigin>{};
    if (!existing) return Err(AppError::validation_error("Only Tovalo can queue a message from another session."));
    auto origin = *existing;
    if (intent != WorkspaceChatOutboxSubmitIntent::Enqueue) origin.approved = true;
    return std::optional<session_messages::SessionMessageOrigin>(std::move(origin));
}

Result<StoredEntries> upsert_submission_entry_unless_sending_duplicate(Entries entries, Entry entry,
                                                                       std::optional<bool> placement) {
    // Only a Sending entry blocks the upsert. If it shares the outbox identity and has operation
    // "a", a submission of "a" is a duplicate, while one of "b" is an edit that comes too late.
    const auto sending = std::find_if(entries.begin(), entries.end(), [&](const Entry& listed) {
        return listed.status == WorkspaceChatOutboxStatus::Sending &&
               model::identity::entries_share_outbox_identity(listed, entry);
    });
    if (sending != entries.end()) {
        // The ids are compared before the list is moved, since the iterator points into it.
        if (sending->operation_id == entry.operation_id) return StoredEntries{std::move(entries), true};
        return Err(AppError::conflict("This message has started sending. Submit your edit as a new message."));
    }
    return StoredEntries{model::runtime::upsert_entry(std::move(entries), std::move(entry), placement), false};
}

platform::async::Task<Result<std::optional<StoredEntries>>> store_submission_entry(
    AppPtr app, std::shared_ptr<db_utils::SettingsRepository> settings, SubmissionIntent intent) {
    const std::string base(utils::sessions::base_session_id(intent.session_id));
    // The lock pointer is declared before the guard, so it is destroyed after it. The guard lasts
    // until the coroutine returns, which keeps the event and the queue follow-up below under the
    // lock as well.
    const auto lock = persistence::persist_lock_for_session(intent.session_id);
    auto guard = co_await lock->lock();
    auto current = co_await persistence::load_current_entries(app, intent.session_id);
    if (!current) co_return Err(std::move(current).error());
    // Taken before the change, because follow_queue needs the earlier states beside the new
    // entries.
    auto states_before = session_messages::stored::queue::queue_states(*current);

    auto recorded = co_await operation_identity::load_recorded_fingerprint(settings, base, intent.entry.operation_id);
    if (!recorded) co_return Err(std::move(recorded).error());
    // A recorded fingerprint without a listed entry means the operation was removed; storing it
    // again would bring it back. A differing fingerprint is not judged here but inside the
    // transaction.
    if (persistence::recorded_operation_has_no_current_entry(*recorded, *current, intent.entry.operation_id)) {
        co_return Err(AppError::conflict("This chat operation was removed and cannot be recreated. Use a new operationId."));
    }
    // A duplicate goes on through the same serialization and transaction; its flag is read only in
    // finish_submission_preparation.
    auto changed = change_for_submission(*current, intent.entry, intent.intent);
    if (!changed) co_return Err(std::move(changed).error());

    auto stored_json = co_await load_stored_json(settings, intent.session_id);
    if (!stored_json) co_return Err(std::move(stored_json).error());
    auto serialized =
        persistence::serialized_entries_for_persistence(changed->entries, *stored_json, intent.session_id);
    if (!serialized) co_return Err(std::move(serialized).error());
    // One reading of the clock serves both the outbox update time and the creation time of the
    // message row.
    const auto now = model::runtime::now_epoch_ms();
    IdentityWrite write{base,
                        intent.session_id,
                        intent.entry.operation_id,
                        intent.fingerprint,
                        std::move(*serialized),
                        now,
                        session_message_row(changed->entries, intent.entry.operation_id, base, now)};
    auto committed = co_await run_identity_transaction(settings, std::move(write));
    if (!committed) co_return Err(std::move(committed).error());
    // Nothing was committed, so the session's entries stay untouched and no update is emitted.
    if (!*committed) co_return std::optional<StoredEntries>{};
    utils::seams::reached_step("outbox.stored");

    // Publishing follows the commit, so a failed or conflicting transaction leaves no unsaved
    // entry on show. The entries are stored before the event, so that a listener reacting to it
    // finds the new list.
    persistence::store_session_entries(intent.session_id, changed->entries);
    persistence::emit_workspace_chat_outbox_updated(*app, intent.session_id);
    co_await session_messages::stored::queue::follow_queue(app, std::move(states_before), changed->entries, true);
    co_return std::optional<StoredEntries>(std::move(*changed));
}

platform::async::Task<Result<PreparationAnswer>> prepare_and_store_submission(
    Request request, std::optional<SessionMessageSubmission> message, AppPtr app,
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string fingerprint) {
    // Held in a local so that the authority covers the checks and the storage; an early error
    // return releases it with the local.
    auto authorised = co_await reconciliation::ensure_session_chat_settings_with_authority(app, request.session_id);
    if (!authorised) co_return Err(std::move(authorised).error());
    if (auto capable = check_agent_capabilities(authorised->session, request); !capable) {
        co_return Err(std::move(capable).error());
    }
    auto pair = session_pair(authorised->session);
    if (!pair) co_return Err(std::move(pair).error());
    auto intent = co_await prepare_submission_intent(app, request, message, fingerprint, *pair);
    if (!intent) co_return Err(std::move(intent).error());
    // The intent is passed as a copy because the finishing step still needs the original.
    auto stored = co_await store_submission_entry(app, settings, *intent);
    if (!stored) co_return Err(std::move(stored).error());
    if (!*stored) co_return Err(changed_message());
    // Released once the entry is stored. The persist lock is already free too, as
    // store_submission_entry has returned, so the finishing step can mutate the entries.
    authorised->authority.reset();
    auto finished = co_await finish_submission_preparation(app, std::move(**stored), std::move(*intent));
    co_return finished;
}

} // namespace tovalo::chat::outbox::service::commands::submit::preparation
