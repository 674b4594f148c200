/*
 * Runs the replay of an accepted entry as a chain of stored transitions, with a check between
 * stages that can end the chain early. The entry point takes the session's start/cancel guard,
 * finds the entry the request names and passes the selection preflight; `handoff` then records the
 * request, detaches the pending input, revokes the acceptance, stops the run and starts the send.
 * The `*_change` builders hold the edits, and the coroutines near the end apply them to the
 * session's stored list. The guard lives in the entry point's optional and is passed by reference,
 * so a stage can release it early or give it to the send.
 */
#include "chat/outbox/stop_and_send_now/stop_and_send_now.hpp"

#include "agents/dispatch/send/active_turn.hpp"
#include "agents/dispatch/send/pending_input_replay.hpp"
#include "chat/outbox/model/persisted.hpp"
#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/service/commands/outbox.hpp"
#include "chat/outbox/service/drain/services.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/runs/cancellation/abort.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "chat/send/operation_persistence.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace tovalo::chat::outbox::stop_and_send_now {

namespace {

namespace persistence = storage::persistence;
using model::records::WorkspaceChatOutboxHandoffStage;
using model::records::WorkspaceChatOutboxOutcome;
using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxStatus;
using runs::registry::OutboxStartCancelGuard;

bool same_operation(const Entry& entry, const Entry& found) {
    return entry.queue_id == found.queue_id && entry.operation_id == found.operation_id;
}

// The change functions are built here, not in the coroutines' bodies: g++ 12
// frees the captures of a lambda written there twice.
persistence::EntriesChange requested_change(Entry found, Handoff handoff, std::shared_ptr<std::atomic<bool>> recorded) {
    // A change function returns nothing but the list, so `recorded` is the way back to the caller
    // for whether an entry matched. It is shared because the function is moved into the storage
    // call while the caller reads the flag afterwards.
    return [found = std::move(found), handoff = std::move(handoff), recorded](Entries entries) {
        for (auto& entry : entries) {
            // Compares the whole entry, not just the two ids: an entry with the same ids but an
            // edited text is skipped, and `recorded` stays false.
            if (entry != found) continue;
            entry.handoff = handoff;
            entry.auto_drain = false;
            recorded->store(true);
        }
        return entries;
    };
}

// Finds the entry by its ids, because storing the requested handoff has already made it differ
// from `found`; a full comparison would miss it. Status, acceptance and handoff stay as they are.
persistence::EntriesChange hold_change(Entry found, std::string hold_text) {
    return [found = std::move(found), hold_text = std::move(hold_text)](Entries entries) {
        for (auto& entry : entries) {
            if (!same_operation(entry, found)) continue;
            entry.hold_reason = hold_text;
            entry.auto_drain = false;
        }
        return entries;
    };
}

persistence::EntriesChange authorized_change(Entry found) {
    return [found = std::move(found)](Entries entries) {
        for (auto& entry : entries) {
            // The handoff is tested before its phase is written, since writing through an empty
            // optional is undefined. An entry without one stays unchanged.
            if (!same_operation(entry, found) || !entry.handoff) continue;
            entry.handoff->phase = WorkspaceChatOutboxHandoffStage::ReplayAuthorized;
            entry.auto_drain = false;
            // This text stays on the entry if the run does not settle; the dedicated transition
            // clears it.
            entry.hold_reason = std::string(kReplayAuthorizedHold);
        }
        return entries;
    };
}

persistence::EntriesChange dedicated_change(Entry found) {
    return [found = std::move(found)](Entries entries) {
        for (auto& entry : entries) {
            if (same_operation(entry, found)) apply_dedicated_replay_transition(entry);
        }
        return entries;
    };
}

// Checks the fields that `apply_dedicated_replay_transition` sets, apart from the hold reason. An
// entry that was removed, or that had no handoff to advance, therefore fails here and is not sent.
bool is_dedicated_replay_of(const Entry& entry, const Entry& found) {
    return same_operation(entry, found) && entry.status == WorkspaceChatOutboxStatus::Queued && entry.auto_drain &&
           !entry.accepted && !entry.expected_active_run_id && entry.send_mode == WorkspaceChatOutboxSendMode::Queue &&
           entry.handoff && entry.handoff->phase == WorkspaceChatOutboxHandoffStage::Dedicated;
}

Handoff requested_handoff(const Entry& found, const Acceptance& acceptance) {
    Handoff handoff;
    handoff.source_run_id = acceptance.run_id;
    handoff.source_thread_id = acceptance.thread_id;
    handoff.source_turn_id = acceptance.turn_id;
    // The fingerprint is taken from `found` as it was read, before the handoff or any other stage
    // changes the entry.
    handoff.fingerprint = model::persisted::handoff_fingerprint_for_entry(found, acceptance.run_id,
                                                                          acceptance.thread_id, acceptance.turn_id);
    handoff.phase = WorkspaceChatOutboxHandoffStage::Requested;
    return handoff;
}

// Stops the accepted run; settled only when it stopped and neither an agent
// turn nor a chat run of the session is active afterwards.
platform::async::Task<Result<bool>> stop_run_and_confirm_settlement(AppPtr app, std::string session_id,
                                                                    Acceptance acceptance) {
    // `session_id` is copied into the target, not moved, because both checks after the abort still
    // need it.
    runs::cancellation::ChatRunTarget target{session_id, acceptance.run_id};
    auto status = co_await runs::cancellation::abort_chat_run_target_status(std::move(app), std::move(target));
    if (!status) co_return Err(AppError::internal_error(std::move(status).error()));
    // Any other abort status is an answer, not an error: the caller reports the replay as blocked.
    if (*status != runs::cancellation::AbortStatus::Stopped) co_return false;
    // Both checks go by session and not by the accepted run, so a different run that has become
    // active meanwhile also counts as unsettled.
    co_return !agents::dispatch::send::active_agent_turn(session_id) &&
        !runs::registry::active_chat_run_id(session_id);
}

// B5: false when the ledger held nothing matching to revoke.
platform::async::Task<Result<bool>> revoke_accepted_operation(AppPtr app, std::string session_id, Entry found,
                                                              Acceptance acceptance) {
    auto settings = persistence::settings_repository(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto revoked = co_await send::operation_persistence::revoke_accepted_operation_for_replay(
        std::move(*settings), std::move(session_id), std::move(found.operation_id), std::move(acceptance.run_id),
        std::move(acceptance.thread_id), std::move(acceptance.turn_id), model::runtime::now_epoch_ms());
    if (!revoked) co_return Err(AppError::internal_error(std::move(revoked).error()));
    co_return *revoked;
}

// Ends a request that has nothing to replay. The guard is dropped first, so the load runs without
// it; the reference reaches the entry point's optional, which outlives this awaited call. The
// outcome is the load's own.
platform::async::Task<Result<CommandResult>> load_after_release(AppPtr app, std::string session_id,
                                                                std::optional<OutboxStartCancelGuard>& guard) {
    guard.reset();
    auto loaded = co_await service::commands::load_outbox(std::move(app), std::move(session_id));
    co_return loaded;
}

// Steps B1 to B9, run with the permit of the selection preflight; `guard` is
// handed to the send of B9 or dropped with the call.
platform::async::Task<Result<CommandResult>> handoff(AppPtr app, std::string session_id, Entry found,
                                                     Acceptance acceptance, std::optional<OutboxStartCancelGuard>& guard,
                                                     agents::dispatch::selection::ChatSelectionPermit permit) {
    // The intent is stored before anything outside the list is touched. `found` is passed by copy
    // here and below, because every later stage needs it again.
    auto requested = co_await record_requested_handoff(app, session_id, found, requested_handoff(found, acceptance));
    if (!requested) co_return Err(std::move(requested).error());
    // Edited or removed since it was found: nothing is taken back, revoked or
    // stopped on the strength of a message that is no longer the one accepted.
    if (!requested->recorded) co_return co_await load_after_release(app, session_id, guard);
    // The turn may have ended or changed during the awaits so far. Nothing has been detached yet;
    // the entry keeps the Requested handoff and stays out of the automatic drain.
    if (!active_turn_matches(session_id, acceptance)) co_return blocked_result(std::move(requested->entries));

    const auto outcome = co_await agents::dispatch::send::detach_pending_input_for_replay(
        app, session_id, acceptance.thread_id, acceptance.turn_id, found.operation_id);
    // Only Detached yields no text and lets the replay go on. Any other outcome stores its text on
    // the entry and ends here, with the acceptance not revoked and the run not stopped.
    if (const auto hold_text = replay_hold_text(outcome)) {
        auto held = co_await hold_replay(app, session_id, found, std::string(*hold_text));
        if (!held) co_return Err(std::move(held).error());
        co_return blocked_result(std::move(*held));
    }

    auto revoked = co_await revoke_accepted_operation(app, session_id, found, acceptance);
    if (!revoked) co_return Err(std::move(revoked).error());
    // Without a revoked acceptance the run is not stopped and nothing is sent. The handoff remains
    // at Requested.
    if (!*revoked) co_return co_await load_after_release(app, session_id, guard);

    // Stored after the revocation and before the stop, so an entry whose run is slow to settle
    // already shows that its replay was authorized.
    auto authorized = co_await record_replay_authorized(app, session_id, found);
    if (!authorized) co_return Err(std::move(authorized).error());

    auto settled = co_await stop_run_and_confirm_settlement(app, session_id, acceptance);
    if (!settled) co_return Err(std::move(settled).error());
    // The run may still be working, so no send starts. The returned list is the one written by the
    // previous stage, with the waiting text on the entry.
    if (!*settled) co_return blocked_result(std::move(*authorized));

    auto dedicated = co_await prepare_dedicated_replay(app, session_id, found);
    if (!dedicated) co_return Err(std::move(dedicated).error());
    // Looks in the list the last write returned, so the send gets the entry as stored and not the
    // older `found`.
    const auto replay = std::find_if(dedicated->begin(), dedicated->end(),
                                     [&found](const Entry& entry) { return is_dedicated_replay_of(entry, found); });
    if (replay == dedicated->end()) {
        co_return Err(AppError::internal_error(fmt::format(
            "Could not prepare exact replay operation '{}' for session '{}'.", found.operation_id, session_id)));
    }
    // The send takes over both the guard and the selection permit, so it needs no second preflight
    // or lock from here.
    service::commands::spawn_prevalidated_outbox_send(app, session_id, *replay, std::move(*guard), std::move(permit));
    // Moving the value out leaves the optional engaged with a moved-from guard; the reset makes it
    // empty.
    guard.reset();
    CommandResult result;
    result.entries = model::runtime::visible_entries(*dedicated);
    // Updated says that the send was started, not that the message was delivered.
    result.outcome = WorkspaceChatOutboxOutcome::Updated;
    co_return result;
}

} // namespace

bool accepted_entry_matches_request(const Entry& entry, const Request& request) {
    // `entry.accepted` is tested before its ids are read, so an entry that is still sending but
    // not yet accepted gives false.
    return entry.queue_id == request.queue_id && entry.operation_id == request.operation_id &&
           entry.status == WorkspaceChatOutboxStatus::Sending && entry.accepted &&
           entry.accepted->run_id == request.expected_run_id &&
           entry.accepted->thread_id == request.expected_thread_id &&
           entry.accepted->turn_id == request.expected_turn_id;
}

bool active_turn_matches(std::string_view session_id, const Acceptance& acceptance) {
    const auto turn = agents::dispatch::send::active_agent_turn(session_id);
    // With no active turn the result is false. All three ids must agree: the same run and thread
    // with a newer turn is no match.
    return turn && turn->run_id == acceptance.run_id && turn->thread_id == acceptance.thread_id &&
           turn->turn_id == acceptance.turn_id;
}

CommandResult blocked_result(Entries entries) {
    CommandResult result;
    result.entries = model::runtime::visible_entries(entries);
    result.outcome = WorkspaceChatOutboxOutcome::Blocked;
    return result;
}

void apply_dedicated_replay_transition(Entry& entry) {
    // Without a handoff nothing changes, not even the status.
    if (!entry.handoff) return;
    entry.handoff->phase = WorkspaceChatOutboxHandoffStage::Dedicated;
    entry.status = WorkspaceChatOutboxStatus::Queued;
    entry.auto_drain = true;
    // With the acceptance gone and the status Queued, the entry no longer matches the request that
    // started this. A repeat of that request finds no accepted entry and just gets the loaded
    // outbox.
    entry.accepted.reset();
    // The entry is to start a turn of its own, so its tie to an active run and any steering mode
    // are dropped as well.
    entry.expected_active_run_id.reset();
    entry.send_mode = WorkspaceChatOutboxSendMode::Queue;
    entry.hold_reason.reset();
}

std::optional<std::string_view> replay_hold_text(PendingInputReplayOutcome outcome) {
    switch (outcome) {
    // An empty result is the go-ahead; `handoff` treats any text as a reason to stop.
    case PendingInputReplayOutcome::Detached: return std::nullopt;
    case PendingInputReplayOutcome::Applied: return "The message was already applied. No replay was started.";
    case PendingInputReplayOutcome::Recording:
        return "The desktop could not confirm replay safety while the message is recording.";
    case PendingInputReplayOutcome::StaleTarget: return "The active turn changed before replay was authorized.";
    case PendingInputReplayOutcome::Unconfirmed:
        return "The desktop could not confirm whether replay is safe. Check the timeline before trying again.";
    }
    // Reached only by a value outside the listed cases, which gets the cautious answer and so
    // blocks the replay.
    return "The desktop could not confirm whether replay is safe. Check the timeline before trying again.";
}

platform::async::Task<Result<RequestedHandoff>> record_requested_handoff(AppPtr app, std::string session_id,
                                                                        Entry found, Handoff handoff) {
    auto recorded = std::make_shared<std::atomic<bool>>(false);
    auto stored = co_await persistence::mutate_session_entries_by(
        std::move(app), std::move(session_id), false, requested_change(std::move(found), std::move(handoff), recorded));
    if (!stored) co_return Err(std::move(stored).error());
    // A successful write with `recorded` false means that the list was stored but no entry was
    // still equal to `found`.
    co_return RequestedHandoff{std::move(*stored), recorded->load()};
}

platform::async::Task<Result<Entries>> hold_replay(AppPtr app, std::string session_id, Entry found,
                                                   std::string hold_text) {
    auto stored = co_await persistence::mutate_session_entries_by(std::move(app), std::move(session_id), false,
                                                                  hold_change(std::move(found), std::move(hold_text)));
    co_return stored;
}

platform::async::Task<Result<Entries>> record_replay_authorized(AppPtr app, std::string session_id, Entry found) {
    auto stored = co_await persistence::mutate_session_entries_by(std::move(app), std::move(session_id), false,
                                                                  authorized_change(std::move(found)));
    co_return stored;
}

// Succeeds even when no entry matched; `handoff` checks the returned list before it sends.
platform::async::Task<Result<Entries>> prepare_dedicated_replay(AppPtr app, std::string session_id, Entry found) {
    auto stored = co_await persistence::mutate_session_entries_by(std::move(app), std::move(session_id), false,
                                                                  dedicated_change(std::move(found)));
    co_return stored;
}

platform::async::Task<Result<CommandResult>> stop_and_send_now(AppPtr app, Request request) {
    const std::string session_id = request.session_id;
    std::optional<OutboxStartCancelGuard> guard;
    // Taken before the entry is looked up, so the lookup and the stages after it run under the
    // same guard.
    guard.emplace(co_await runs::registry::lock_outbox_start_cancel_scope(session_id));

    auto loaded = co_await persistence::ensure_session_loaded(app, session_id);
    if (!loaded) co_return Err(std::move(loaded).error());
    const auto match = std::find_if(loaded->begin(), loaded->end(), [&request](const Entry& entry) {
        return accepted_entry_matches_request(entry, request);
    });
    if (match == loaded->end()) co_return co_await load_after_release(app, session_id, guard);
    // An unmodified copy, since `requested_change` later compares the stored entry with it.
    // Reading `accepted` on the next line relies on the match having found it set.
    const Entry found = *match;
    const Acceptance acceptance = *found.accepted;

    auto preflight = co_await service::drain::preflight_exact_entry_selection(app, session_id, found);
    if (!preflight) co_return Err(std::move(preflight).error());
    // The result is nested: the outer error means the preflight itself failed, the inner one that
    // the selection was refused, which becomes a validation error. Both come before the first
    // write, so the entry is unchanged.
    if (!*preflight) co_return Err(AppError::validation_error(std::move(*preflight).error()));
    auto result = co_await handoff(app, session_id, found, acceptance, guard, std::move(**preflight));
    co_return result;
}

} // namespace tovalo::chat::outbox::stop_and_send_now
