/*
 * Replaces the turn that occupies a session's scope with the interrupt entry at the head of the
 * outbox, and puts that entry on hold when the replacement is refused. send_interrupt_head takes
 * the start/cancel guard first, checks owner, head and preflight, checks the head again, stops the
 * turn and then moves guard and permit into the send. The queue can change at a suspension, so the
 * work rests on a copy of the head that is compared whole with a fresh load. Success does not mean
 * that something was sent: it also covers a head left in place or put on hold.
 */
#include "chat/outbox/service/commands/interrupt.hpp"

#include "chat/entrypoints/send/outbox_start_interrupt.hpp"
#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/active_run_scope.hpp"
#include "chat/outbox/service/drain/passes.hpp"
#include "chat/outbox/service/drain/services.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "platform/async/runtime.hpp"
#include "runtime/program_leaving.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::chat::outbox::service::commands::interrupt {

namespace {

using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxStatus;
using storage::persistence::Entries;
using InterruptKind = entrypoints::send::InterruptOutcome::Kind;

// Built here, not in the coroutine's body: g++ 12 frees the captures of a
// lambda written there twice.
storage::persistence::EntriesChange hold_equal_entries(Entry examined, std::string hold_text) {
    return [examined = std::move(examined), hold_text = std::move(hold_text)](Entries entries) {
        const auto now = model::runtime::now_epoch_ms();
        for (auto& entry : entries) {
            // The whole entry is compared, not its queue id: one edited since it was examined,
            // even if only updated_at differs, no longer matches and keeps its state.
            if (entry != examined) continue;
            entry.status = WorkspaceChatOutboxStatus::Queued;
            // Without auto_drain the entry stops counting as a head in interrupt_head_is_current,
            // so the same failed interruption is not tried again on its own.
            entry.auto_drain = false;
            entry.error = hold_text;
            entry.updated_at = now;
        }
        return entries;
    };
}

} // namespace

platform::async::Task<Result<void>> hold_unchanged_interrupt(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string session_id, Entry entry,
                                                             std::string hold_text) {
    auto written = co_await storage::persistence::mutate_session_entries_by(
        std::move(app), std::move(session_id), false, hold_equal_entries(std::move(entry), std::move(hold_text)));
    if (!written) co_return Err(std::move(written).error());
    co_return Result<void>{};
}

bool interrupt_head_is_current(const std::vector<Entry>& entries, const Entry& entry) {
    if (entry.send_mode != WorkspaceChatOutboxSendMode::InterruptRunning || entries.empty()) return false;
    // Held and sending entries are passed over. In the list [held A, sending B, waiting C] the
    // head is C, so the answer is true only for an entry equal to C.
    const auto head = std::find_if(entries.begin(), entries.end(), [](const Entry& listed) {
        return listed.auto_drain && listed.status != WorkspaceChatOutboxStatus::Sending;
    });
    return head != entries.end() && *head == entry;
}

platform::async::Task<Result<void>> send_interrupt_head(std::shared_ptr<platform::shell::AppHandle> app,
                                                        std::string session_id) {
    // Taken before the owner is looked up, so that the run is found, interrupted and replaced
    // under one and the same lock.
    auto guard = co_await runs::registry::lock_outbox_start_cancel_scope(session_id);
    // Once the program is leaving no send starts, and no turn is stopped for
    // one: the head stays as it is for the next start.
    if (tovalo::runtime::program_leaving()) co_return Result<void>{};
    auto scope = resolve_outbox_active_run_scope(session_id);
    if (scope.kind != OutboxActiveRunScope::Kind::Owned) co_return Result<void>{};
    // The owner can be another session of the scope: the interruption is aimed at it, while
    // loading, holding and sending stay with session_id.
    const std::string owner_session = scope.owner->app_session_id;

    auto loaded = co_await storage::persistence::ensure_session_loaded(app, session_id);
    if (!loaded) co_return Err(std::move(loaded).error());
    const Entry* found = drain::queued_head(*loaded);
    if (!found || found->send_mode != WorkspaceChatOutboxSendMode::InterruptRunning) co_return Result<void>{};
    // A copy, because found points into the loaded list and the later comparisons need the entry
    // exactly as it was examined.
    const Entry head = *found;

    auto preflight = co_await drain::preflight_exact_entry_selection(app, session_id, head);
    if (!preflight) co_return Err(std::move(preflight).error());
    // The outer result says whether the preflight could be carried out, and its error goes to the
    // caller. The inner one is the verdict, and its refusal becomes the hold text.
    if (!*preflight) {
        // A refusal while the program is leaving (read after it) is the
        // exit's, as a send's is: the head stays as it was for the next
        // start, not held for the user.
        if (tovalo::runtime::program_leaving()) co_return Result<void>{};
        auto held = co_await hold_unchanged_interrupt(app, session_id, head, std::move(*preflight).error());
        co_return held;
    }

    // The entry may have been edited, removed or moved during the preflight. Stopping the turn for
    // an outdated head would lose a running answer with nothing to take its place.
    auto reloaded = co_await storage::persistence::ensure_session_loaded(app, session_id);
    if (!reloaded) co_return Err(std::move(reloaded).error());
    if (!interrupt_head_is_current(*reloaded, head)) co_return Result<void>{};

    auto interrupted =
        co_await entrypoints::send::interrupt_active_turn_before_outbox_start(app, owner_session, guard);
    if (!interrupted) co_return Err(std::move(interrupted).error());
    // A deferred interruption is not a failure: the entry is neither held nor sent and stays
    // available to a later drain.
    if (interrupted->kind == InterruptKind::Deferred) co_return Result<void>{};
    if (interrupted->kind == InterruptKind::Failed) {
        if (tovalo::runtime::program_leaving()) co_return Result<void>{};
        auto held = co_await hold_unchanged_interrupt(app, session_id, head, std::move(interrupted->message));
        co_return held;
    }
    // The guard moves along with the send, so no other start under this lock can slip in between
    // the stopped turn and its replacement.
    auto sent = co_await drain::send_prevalidated_entry(app, session_id, head, std::move(guard),
                                                        std::move(**preflight));
    co_return sent;
}

} // namespace tovalo::chat::outbox::service::commands::interrupt
