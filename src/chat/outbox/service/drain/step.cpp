/*
 * Takes one chosen entry from the queue to the send attempt. The step holds the session's
 * start/cancel guard, asks a pure rule which session may receive the entry, claims it in storage,
 * then reads it again after the claim and after the rollback, because the stored list can change
 * across those waits. A selection permit travels beside the entry: it comes with a prevalidated
 * send or from the preflight, can be moved to the delivery session after a rollback, and ends up
 * in the send. Failures between claim and send go through one helper that takes the entry out of
 * "sending".
 */
#include "chat/outbox/service/drain/step.hpp"

#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/drain/claim.hpp"
#include "chat/outbox/service/rollback/rollback.hpp"
#include "chat/outbox/service/send_attempt/handling.hpp"
#include "chat/outbox/service/send_attempt/recovery.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/program_leaving.hpp"
#include "utils/seams/step_hook.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace tovalo::chat::outbox::service::drain {

namespace {

using model::records::WorkspaceChatOutboxOutcome;
using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxStatus;

// The permit the send goes out with, after the preflight and rollback that
// must come first.
using PreparedSend = std::expected<std::optional<ChatSelectionPermit>, StepFailure>;

StepFailure blocked_by(std::string text) { return {std::move(text), WorkspaceChatOutboxOutcome::Blocked}; }

// The preflight runs only when a rollback is requested and no permit was brought along, and it
// runs first so that a refused selection ends the step before the rollback has touched anything.
// An entry without the rollback flag and without a permit passes through with an empty permit.
platform::async::Task<PreparedSend> run_rollback_after_required_selection_preflight(
    AppPtr app, std::string session_id, std::string delivery_session_id, Entry entry,
    std::optional<ChatSelectionPermit> permit) {
    if (!permit && entry.rollback_before_send) {
        auto preflight = co_await send_attempt::handling::preflight_exact_entry_selection(app, session_id,
                                                                                          delivery_session_id, entry);
        if (!preflight) co_return PreparedSend(std::unexpected(blocked_by(std::move(preflight).error())));
        permit = std::move(*preflight);
    }
    // The rollback is called for an unflagged entry too and decides for itself; its answer tells
    // whether the send must start a fresh thread. Its error ends the step as Failed, while a
    // refused preflight ends it as Blocked.
    auto rollback = co_await rollback::rollback_entry_before_send_if_needed(std::move(entry), app, session_id);
    if (!rollback) {
        co_return PreparedSend(std::unexpected(StepFailure{std::move(rollback).error(), WorkspaceChatOutboxOutcome::Failed}));
    }
    co_return permit_after_rollback(std::move(permit), *rollback, delivery_session_id);
}

// A failure before the send is held with its text; one while the program is
// leaving is the exit's (runtime/program_leaving.hpp, read after the failure),
// and the entry is back as it was before its claim.
platform::async::Task<Result<DrainStepOutcome>> mark_sending_entry_failed(AppPtr app, std::string session_id,
                                                                          Entry entry, Entry before_claim,
                                                                          StepFailure failure) {
    // On exit the failure text is dropped and the outcome is Blocked whatever the failure carried,
    // so the user finds no error on an entry that was merely interrupted.
    if (tovalo::runtime::program_leaving()) {
        auto left = co_await send_attempt::recovery::return_sending_entry_as_before_claim(
            std::move(app), std::move(session_id), std::move(entry), std::move(before_claim));
        if (!left) co_return Err(std::move(left).error());
        CommandResult result;
        result.entries = model::runtime::visible_entries(*left);
        result.outcome = WorkspaceChatOutboxOutcome::Blocked;
        co_return DrainStepOutcome{StepFinished{std::move(result)}};
    }
    // Only the text is moved out of the failure here; its outcome is still read below.
    auto entries = co_await send_attempt::recovery::update_sending_entry_after_failure(
        std::move(failure.text), std::move(app), std::move(session_id), std::move(entry),
        model::runtime::now_epoch_ms());
    if (!entries) co_return Err(std::move(entries).error());
    co_return send_attempt::handling::result_after_block(std::move(*entries), failure.outcome);
}

} // namespace

std::expected<std::optional<ChatSelectionPermit>, StepFailure> permit_after_rollback(
    std::optional<ChatSelectionPermit> permit, bool fresh_thread, std::string_view delivery_session_id) {
    // Without a fresh thread the permit goes back as it came, even when empty. With one, an empty
    // permit is a Blocked failure, since there is no checked selection to move to the delivery
    // session.
    if (!fresh_thread) return permit;
    if (!permit) return std::unexpected(blocked_by(std::string(kFreshThreadLostSelection)));
    auto retargeted =
        ChatSelectionPermit::retarget_fresh_thread_after_stale_link_clear(std::move(*permit), delivery_session_id);
    if (!retargeted) return std::unexpected(blocked_by(std::move(retargeted).error().message));
    return std::optional<ChatSelectionPermit>(std::move(*retargeted));
}

// A free session takes the entry itself, but not from the steer lane, which needs a running turn.
// An owned one accepts only a steering entry meant for exactly the owner's run: an entry expecting
// run "r1" stays put while "r2" is running. The result is then the owner's session id, which may
// differ from the session that holds the outbox.
std::optional<std::string> delivery_session_for_entry(std::string_view session_id, const Entry& entry, bool steer_lane,
                                                      const OutboxActiveRunScope& scope) {
    switch (scope.kind) {
    case OutboxActiveRunScope::Kind::Free:
        if (steer_lane) return std::nullopt;
        return std::string(session_id);
    case OutboxActiveRunScope::Kind::Blocked:
        return std::nullopt;
    case OutboxActiveRunScope::Kind::Owned:
        break;
    }
    if (!scope.owner || entry.send_mode != WorkspaceChatOutboxSendMode::SteerRunning) return std::nullopt;
    if (entry.expected_active_run_id != scope.owner->run_id) return std::nullopt;
    return scope.owner->app_session_id;
}

// Both ids must match, and an entry that was held in the meantime drops out because its auto_drain
// is off. The result is a copy of the stored entry, not of `expected`, so later changes to its
// other fields are picked up.
std::optional<Entry> eligible_sending_entry(const Entries& entries, const Entry& expected) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.queue_id == expected.queue_id && entry.operation_id == expected.operation_id &&
               entry.status == WorkspaceChatOutboxStatus::Sending && entry.auto_drain;
    });
    if (found == entries.end()) return std::nullopt;
    return *found;
}

// An empty optional inside a successful result means the entry is gone, held or no longer
// "sending"; only a failed load is an error.
platform::async::Task<Result<std::optional<Entry>>> load_eligible_sending_entry(AppPtr app, std::string session_id,
                                                                               Entry expected) {
    auto entries = co_await storage::persistence::ensure_session_loaded(std::move(app), std::move(session_id));
    if (!entries) co_return Err(std::move(entries).error());
    co_return eligible_sending_entry(*entries, expected);
}

platform::async::Task<Result<DrainStepOutcome>> attempt_next_entry_step(AppPtr app, std::string session_id,
                                                                        Entry expected, std::int64_t now_ms,
                                                                        std::optional<PrevalidatedSend> prevalidated,
                                                                        bool steer_lane) {
    std::optional<ChatSelectionPermit> permit;
    std::optional<OutboxStartCancelGuard> guard;
    // A prevalidated send brings the guard along with its permit, so the scope is not locked a
    // second time. On either path the guard is held before the active run is looked up below, and
    // the delivery decision rests on that lookup.
    if (prevalidated) {
        guard.emplace(std::move(prevalidated->guard));
        permit.emplace(std::move(prevalidated->permit));
        prevalidated.reset();
    } else {
        guard.emplace(co_await runs::registry::lock_outbox_start_cancel_scope(session_id));
    }

    auto delivery = delivery_session_for_entry(session_id, expected, steer_lane,
                                               resolve_outbox_active_run_scope(session_id));
    // Nothing has been claimed yet, so the stored entry needs no repair. The guard is released
    // before the list is loaded, since this step will not send any more.
    if (!delivery) {
        guard.reset();
        auto loaded = co_await load_session_result(std::move(app), std::move(session_id),
                                                   WorkspaceChatOutboxOutcome::Blocked);
        if (!loaded) co_return Err(std::move(loaded).error());
        co_return DrainStepOutcome{StepFinished{std::move(*loaded)}};
    }

    // Once the program is leaving no send starts: what is queued stays as it
    // is for the next start.
    if (tovalo::runtime::program_leaving()) {
        guard.reset();
        auto loaded = co_await load_session_result(std::move(app), std::move(session_id),
                                                   WorkspaceChatOutboxOutcome::Blocked);
        if (!loaded) co_return Err(std::move(loaded).error());
        co_return DrainStepOutcome{StepFinished{std::move(*loaded)}};
    }
    // The mutation reports through this shared flag whether it made the claim. The callback owns
    // its copies of the flag, the entry and the time, so it does not depend on references into
    // this coroutine.
    auto claimed = std::make_shared<bool>(false);
    auto entries = co_await storage::persistence::mutate_session_entries_by(
        app, session_id, false, [expected, now_ms, claimed](Entries stored) {
            // The claim is decided on the list handed to the mutation, not on the earlier snapshot
            // from which `expected` was chosen.
            auto claim = claim_next_entry_sending_snapshot(std::move(stored), expected, now_ms);
            *claimed = claim.claimed;
            return std::move(claim.entries);
        });
    if (!entries) co_return Err(std::move(entries).error());
    // The flag alone is not enough: the returned list must also show the entry as "sending" and
    // drained automatically. Otherwise the step ends with StepContinue, without an error and
    // without a send.
    if (!*claimed || !eligible_sending_entry(*entries, expected)) co_return DrainStepOutcome{StepContinue{}};
    utils::seams::reached_step("outbox.claimed");

    // The entry may have been removed or held since the claim was stored, so it is read once more
    // before the rollback, which can have effects outside the list.
    auto claimed_entry = co_await load_eligible_sending_entry(app, session_id, expected);
    if (!claimed_entry) co_return Err(std::move(claimed_entry).error());
    if (!*claimed_entry) co_return DrainStepOutcome{StepContinue{}};

    // The entry is passed as a copy because the failure path below may still need this one.
    auto prepared = co_await run_rollback_after_required_selection_preflight(app, session_id, *delivery,
                                                                             **claimed_entry, std::move(permit));
    if (!prepared) {
        // A fresh-thread clean-up may have changed the stored entry before the
        // failure; the return to the queue matches the entry as stored now,
        // or it would stay "sending". The guard is released only after it.
        auto current = co_await load_eligible_sending_entry(app, session_id, expected);
        if (!current) co_return Err(std::move(current).error());
        // If the entry no longer qualifies, the copy read after the claim stands in for it.
        // `expected` is still the entry as it was before the claim, which the exit path needs to
        // restore it.
        auto failed_entry = current->has_value() ? std::move(**current) : std::move(**claimed_entry);
        auto failed = co_await mark_sending_entry_failed(std::move(app), std::move(session_id),
                                                         std::move(failed_entry), expected, std::move(prepared).error());
        co_return failed;
    }

    // The rollback may have changed the stored entry, so the send gets the newly read version. If
    // it was removed or held during the rollback, nothing is sent.
    auto to_send = co_await load_eligible_sending_entry(app, session_id, expected);
    if (!to_send) co_return Err(std::move(to_send).error());
    if (!*to_send) co_return DrainStepOutcome{StepContinue{}};
    // The guard moves into the send attempt, so it stays held without a gap between the checks
    // above and the send. `session_id` names the outbox that owns the entry, `delivery` the
    // session that receives it.
    auto sent = co_await send_attempt::handling::send_next_entry(std::move(*guard), std::move(*prepared), std::move(app),
                                                                 std::move(session_id), std::move(*delivery),
                                                                 std::move(**to_send), std::move(expected), steer_lane);
    co_return sent;
}

} // namespace tovalo::chat::outbox::service::drain
