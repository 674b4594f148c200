/*
 * Sends one claimed outbox entry and turns the answer into the next step of the drain pass.
 * send_next_entry builds the arguments, hands them to the send execution and gives the outcome to
 * handle_send_result, which picks one ending for the entry. Each ending first has the stored
 * entries rewritten or reconciled, then decides from the resulting list whether the pass continues
 * or finishes. The caller's copy of the entry doubles as the key that finds the stored one, so it
 * has to stay as it was claimed until that write. Storage failures are passed up as errors, while
 * refused sends become ordinary results.
 */
#include "chat/outbox/service/send_attempt/handling.hpp"

#include "agents/dispatch/selection/preflight.hpp"
#include "chat/entrypoints/send/send_outbox.hpp"
#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/active_run_scope.hpp"
#include "chat/outbox/service/drain/protocol_reconciliation/protocol_reconciliation.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "chat/outbox/service/send_attempt/arguments.hpp"
#include "chat/outbox/service/send_attempt/recovery.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/session_messages/policy/policy.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::chat::outbox::service::send_attempt::handling {

namespace {

using contracts::ChatSendResult;
using contracts::ChatSendStatus;
using model::records::WorkspaceChatOutboxOutcome;
using model::records::WorkspaceChatOutboxStatus;
using send::ChatSendError;

constexpr std::string_view kSendAttemptLogTarget = "app::chat::outbox::service::send_attempt::handling";

SendNextEntryResult send_attempt_continue(std::optional<ChatSendResult> accepted) {
    return drain::StepContinue{std::move(accepted)};
}

// Takes the full stored list, but the result carries only what visible_entries lets through.
SendNextEntryResult send_attempt_finished(const Entries& entries, WorkspaceChatOutboxOutcome outcome,
                                          std::optional<ChatSendResult> accepted) {
    drain::CommandResult result;
    result.entries = model::runtime::visible_entries(entries);
    result.outcome = outcome;
    result.accepted_operation = std::move(accepted);
    return drain::StepFinished{std::move(result)};
}

// The arguments for the delivery session; a message from another session
// takes the recipient's access mode, or is refused with the display text.
platform::async::Task<std::expected<arguments::OutboxSendArgs, std::string>> session_send_args(
    AppPtr app, const std::string& session_id, const std::string& delivery_session_id, const Entry& entry) {
    auto args = arguments::send_args_from_outbox_entry(session_id, delivery_session_id, entry);
    if (!args) co_return std::unexpected(std::move(args).error());
    if (entry.session_message) {
        // Only a copy is redirected to the recipient. The original must keep its session id,
        // because later writes look for a stored entry equal to it.
        auto recipient = entry;
        recipient.session_id = delivery_session_id;
        auto access = co_await session_messages::policy::recipient_access_mode(std::move(app), std::move(recipient));
        if (!access) co_return std::unexpected(access.error().to_string());
        // Replaces the mode that the argument builder took from the entry itself.
        args->access_mode = std::string(model::records::wire_name(*access));
    }
    co_return std::move(*args);
}

// The delivered entry is removed before the list is examined, so it cannot count as remaining
// work. The send result travels with either step: with one more queued auto-drain entry the pass
// continues, and with only held entries left it finishes as Sent.
platform::async::Task<Result<SendNextEntryResult>> sent_result(AppPtr app, std::string session_id, Entry entry,
                                                               ChatSendResult result) {
    auto entries = co_await recovery::remove_outbox_entry_after_success(std::move(app), std::move(session_id),
                                                                        std::move(entry));
    if (!entries) co_return Err(std::move(entries).error());
    if (has_drainable_entry(*entries)) co_return send_attempt_continue(std::move(result));
    co_return send_attempt_finished(*entries, WorkspaceChatOutboxOutcome::Sent, std::move(result));
}

platform::async::Task<Result<SendNextEntryResult>> accepted_steer_result(AppPtr app, std::string session_id,
                                                                         Entry entry, ChatSendResult result,
                                                                         bool steer_lane) {
    // The four optionals are dereferenced unchecked; handle_send_result calls this only after
    // accepted_into_turn has found them all set.
    model::records::WorkspaceChatOutboxAcceptance acceptance{*result.run_id, *result.thread_id, *result.turn_id,
                                                             *result.accepted_at};
    // Has to come before the mutation below, which moves the entry and the acceptance into its
    // callback.
    if (entry.session_message) {
        runs::registry::record_chat_run_joined_session_message(session_id, acceptance.run_id, entry.operation_id);
    }
    auto entries = co_await storage::persistence::mutate_session_entries_by(
        std::move(app), session_id, false,
        [entry = std::move(entry), acceptance = std::move(acceptance)](Entries entries) {
            for (auto& stored : entries) {
                // Only a stored entry still equal to the sent copy is marked. One that was changed
                // or removed in the meantime is left alone, and the write then records no
                // acceptance.
                if (stored != entry) continue;
                // The entry stays in the outbox with its acceptance attached. Its status is not
                // changed here, so a sending entry remains one that has_drainable_entry does not
                // count.
                stored.accepted = acceptance;
                stored.hold_reason.reset();
                stored.error.reset();
            }
            return entries;
        });
    if (!entries) co_return Err(std::move(entries).error());
    // Outside the steer lane the pass ends here even if drainable entries remain. With one queued
    // auto-drain entry left, a steer pass continues and any other pass finishes as Blocked, still
    // reporting the accepted send.
    if (steer_lane && has_drainable_entry(*entries)) co_return send_attempt_continue(std::move(result));
    co_return send_attempt_finished(*entries, WorkspaceChatOutboxOutcome::Blocked, std::move(result));
}

// The message is stored as the entry's hold reason, not as an error. The pass finishes without
// asking has_drainable_entry: the returned entry is usually drainable again, and that check would
// then continue the pass towards the send that was just deferred.
platform::async::Task<Result<SendNextEntryResult>> deferred_result(AppPtr app, std::string session_id, Entry entry,
                                                                   std::string message) {
    auto entries = co_await recovery::return_sending_entry_to_automatic_queue(
        std::move(message), std::move(app), std::move(session_id), std::move(entry), model::runtime::now_epoch_ms());
    if (!entries) co_return Err(std::move(entries).error());
    co_return send_attempt_finished(*entries, WorkspaceChatOutboxOutcome::Blocked, std::nullopt);
}

// The exit refused the send before any agent took it: the entry is back as
// it was before its claim, and the pass ends, so that no further send starts.
platform::async::Task<Result<SendNextEntryResult>> left_for_the_next_start(AppPtr app, std::string session_id,
                                                                           Entry entry, Entry before_claim,
                                                                           std::string message) {
    // The message goes to the log only. The entry gets back the error and hold reason it had
    // before the claim.
    LOG_INFO(kSendAttemptLogTarget, "Leaving chat outbox operation '{}' of session '{}' queued for the next start: {}",
             entry.operation_id, session_id, message);
    auto entries = co_await recovery::return_sending_entry_as_before_claim(std::move(app), std::move(session_id),
                                                                           std::move(entry), std::move(before_claim));
    if (!entries) co_return Err(std::move(entries).error());
    co_return send_attempt_finished(*entries, WorkspaceChatOutboxOutcome::Blocked, std::nullopt);
}

// Settles a send whose fate is unknown by asking the reconciliation whether the operation was
// committed. A value in its answer is the result of a delivered message; an empty answer means
// that no commit was found.
platform::async::Task<Result<SendNextEntryResult>> reconcile_ambiguous_admission(std::optional<std::string> failure,
                                                                                 AppPtr app, std::string session_id,
                                                                                 Entry entry) {
    if (failure) {
        LOG_WARN(kSendAttemptLogTarget, "Reconciling ambiguous chat outbox operation '{}' for session '{}': {}",
                 entry.operation_id, session_id, *failure);
    }
    auto committed = co_await drain::protocol_reconciliation::reconcile_one_sending_entry_from_protocol(
        app, session_id, std::move(entry), std::move(failure));
    if (!committed) co_return Err(std::move(committed).error());
    // The list is read again because the reconciliation returns only its verdict, and the decision
    // below needs the entries that are stored after it.
    auto entries = co_await storage::persistence::ensure_session_loaded(std::move(app), std::move(session_id));
    if (!entries) co_return Err(std::move(entries).error());
    // Remaining work takes precedence over the verdict. A continuing pass still carries the
    // committed result, if there is one.
    if (has_drainable_entry(*entries)) co_return send_attempt_continue(std::move(*committed));
    const auto outcome = *committed ? WorkspaceChatOutboxOutcome::Sent : WorkspaceChatOutboxOutcome::Blocked;
    co_return send_attempt_finished(*entries, outcome, std::move(*committed));
}

// All four values are needed to record an acceptance. An answer with a run, thread and turn id but
// no acceptance time does not qualify and is reconciled instead.
bool accepted_into_turn(const ChatSendResult& result) {
    return result.accepted_at && result.run_id && result.thread_id && result.turn_id;
}

// Maps each kind of answer to one ending. Leaving and Deferred put the entry back in the queue and
// end the pass; Unadmitted and Canceled hold it; Sent removes it. An Uncertain failure, or a
// Sending status without a full acceptance, is reconciled, since sending again could deliver the
// message twice and removing the entry could lose it.
platform::async::Task<Result<SendNextEntryResult>> handle_send_result(send::ChatSendOutcome outcome, AppPtr app,
                                                                      std::string session_id, Entry entry,
                                                                      Entry before_claim, bool steer_lane) {
    if (!outcome) {
        auto failure = std::move(outcome).error();
        switch (failure.kind) {
        case ChatSendError::Kind::Leaving: {
            auto left = co_await left_for_the_next_start(std::move(app), std::move(session_id), std::move(entry),
                                                         std::move(before_claim), std::move(failure.message));
            co_return left;
        }
        case ChatSendError::Kind::Deferred: {
            auto deferred = co_await deferred_result(std::move(app), std::move(session_id), std::move(entry),
                                                     std::move(failure.message));
            co_return deferred;
        }
        // The failure text is stored on the entry, which then waits without automatic sending.
        // Blocked is reported only if nothing else is drainable.
        case ChatSendError::Kind::Unadmitted: {
            auto blocked = co_await block_failed_entry(std::move(failure.message), std::move(app), std::move(session_id),
                                                       std::move(entry), model::runtime::now_epoch_ms(),
                                                       WorkspaceChatOutboxOutcome::Blocked);
            co_return blocked;
        }
        // Leaves the switch for the reconciliation below it, which receives the failure text.
        case ChatSendError::Kind::Uncertain:
            break;
        }
        auto reconciled = co_await reconcile_ambiguous_admission(std::move(failure.message), std::move(app),
                                                                 std::move(session_id), std::move(entry));
        co_return reconciled;
    }
    auto result = std::move(*outcome);
    switch (result.status) {
    case ChatSendStatus::Sent: {
        auto sent = co_await sent_result(std::move(app), std::move(session_id), std::move(entry), std::move(result));
        co_return sent;
    }
    case ChatSendStatus::Canceled: {
        // The entry is stamped with the time the run completed, or with the current time if the
        // result has none. No error text is passed, so an earlier error on the entry is cleared.
        const auto at = result.completed_at.value_or(model::runtime::now_epoch_ms());
        auto canceled = co_await block_failed_entry(std::nullopt, std::move(app), std::move(session_id),
                                                    std::move(entry), at, WorkspaceChatOutboxOutcome::Canceled);
        co_return canceled;
    }
    // Sending alone does not say whether the agent took the message; the fields checked below the
    // switch decide that.
    case ChatSendStatus::Sending:
        break;
    }
    if (accepted_into_turn(result)) {
        auto accepted = co_await accepted_steer_result(std::move(app), std::move(session_id), std::move(entry),
                                                       std::move(result), steer_lane);
        co_return accepted;
    }
    auto reconciled = co_await reconcile_ambiguous_admission(unconfirmed_send_result_error(result), std::move(app),
                                                             std::move(session_id), std::move(entry));
    co_return reconciled;
}

} // namespace

// Both conditions are required. A held entry is queued with auto_drain off, and a claimed one is
// no longer queued, so neither keeps a pass going.
bool has_drainable_entry(const Entries& entries) {
    return std::any_of(entries.begin(), entries.end(), [](const Entry& entry) {
        return entry.auto_drain && entry.status == WorkspaceChatOutboxStatus::Queued;
    });
}

// The outcome is dropped when the pass continues. After a canceled send, one further drainable
// entry yields a plain continue, and Canceled is reported only when none is left.
SendNextEntryResult result_after_block(Entries entries, WorkspaceChatOutboxOutcome outcome) {
    if (has_drainable_entry(entries)) return send_attempt_continue(std::nullopt);
    return send_attempt_finished(entries, outcome, std::nullopt);
}

// Gives a text only for a result that still says Sending; a sent or canceled result needs no
// warning.
std::optional<std::string> unconfirmed_send_result_error(const ChatSendResult& result) {
    if (result.status != ChatSendStatus::Sending) return std::nullopt;
    return std::string(kUnconfirmedSend);
}

// The failed entry is stored with auto_drain off before the list is examined, so it cannot itself
// make the pass continue. If storing fails, that error is returned and no step is produced.
platform::async::Task<Result<SendNextEntryResult>> block_failed_entry(std::optional<std::string> error, AppPtr app,
                                                                      std::string session_id, Entry entry,
                                                                      std::int64_t now_ms,
                                                                      WorkspaceChatOutboxOutcome outcome) {
    auto entries = co_await recovery::update_sending_entry_after_failure(std::move(error), std::move(app),
                                                                         std::move(session_id), std::move(entry), now_ms);
    if (!entries) co_return Err(std::move(entries).error());
    co_return result_after_block(std::move(*entries), outcome);
}

platform::async::Task<drain::SelectionPreflight> preflight_exact_entry_selection(AppPtr app, std::string session_id,
                                                                                 std::string delivery_session_id,
                                                                                 Entry entry) {
    // Uses the same builder as the real send, so the check covers the same session, selection and
    // thread that the send would carry.
    auto args = arguments::send_args_from_outbox_entry(session_id, delivery_session_id, entry);
    if (!args) co_return std::unexpected(std::move(args).error());
    // Fetched in a separate step because the call below moves app away.
    auto settings = storage::persistence::settings_repository(*app);
    if (!settings) co_return std::unexpected(settings.error().to_string());
    auto permit = co_await agents::dispatch::selection::preflight_selection(
        std::move(app), std::move(*settings), std::move(args->session_id), std::move(args->selection),
        std::move(args->thread_id));
    if (!permit) co_return std::unexpected(std::move(permit.error().message));
    co_return std::move(*permit);
}

// Runs the attempt in a fixed order: arguments, send, handling of the answer, then possibly a wake
// of the scope. steer_lane goes both to the send execution and to the handling, where it decides
// whether an accepted steer lets the pass continue.
platform::async::Task<Result<SendNextEntryResult>> send_next_entry(
    runs::registry::OutboxStartCancelGuard guard, std::optional<drain::ChatSelectionPermit> permit, AppPtr app,
    std::string session_id, std::string delivery_session_id, Entry entry, Entry before_claim, bool steer_lane) {
    // app and both ids are passed without being moved, since either path below still needs them.
    auto args = co_await session_send_args(app, session_id, delivery_session_id, entry);
    if (!args) {
        // The guard and the permit stay held until the entry is back in the
        // queue, so no start or cancellation of the scope comes in between.
        auto blocked = co_await block_failed_entry(std::move(args).error(), std::move(app), std::move(session_id),
                                                   std::move(entry), model::runtime::now_epoch_ms(),
                                                   WorkspaceChatOutboxOutcome::Failed);
        co_return blocked;
    }
    auto outcome = co_await entrypoints::send::send_outbox_with_selection_typed(app, std::move(*args), std::move(guard),
                                                                                std::move(permit), steer_lane);
    // A deferred send waits for what deferred it; one the exit refused waits
    // for the next start.
    const bool deferred = !outcome && (outcome.error().kind == ChatSendError::Kind::Deferred ||
                                       outcome.error().kind == ChatSendError::Kind::Leaving);
    auto handled = co_await handle_send_result(std::move(outcome), app, session_id, std::move(entry),
                                               std::move(before_claim), steer_lane);
    // Other sessions of the scope may have entries waiting for this send, so they are woken once
    // its result is stored and no run occupies the scope. A deferred or exit-refused entry is
    // skipped: it can be drainable again already, and a wake could retry it at once.
    if (handled && !deferred && resolve_outbox_active_run_scope(session_id).kind == OutboxActiveRunScope::Kind::Free) {
        scope::spawn_outbox_scope_drain(std::move(app), std::move(session_id));
    }
    co_return handled;
}

} // namespace tovalo::chat::outbox::service::send_attempt::handling
