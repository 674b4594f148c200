/*
 * Finds a turn's terminal outcome in its transcript rows and settles a chat run whose turn has
 * ended there. The lookup is a pure scan for marker ids and returns the outcome as a turn control
 * message. The settlement is a chain: claim the turn, store a pending clean-up marker, reconcile
 * the overlays, settle the turn, finish the run and wake the outbox. A failure of the claim, the
 * marker or the turn settlement stops the chain, while a failed reconciliation is logged and
 * passed over.
 */
#include "agents/codex/runs/transcript_run_outcome.hpp"

#include "agents/codex/history/session_access/chat/settled_run_overlay_reconciliation.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <array>
#include <fmt/format.h>
#include <string>
#include <utility>

namespace tovalo::agents::codex::runs::transcript_run_outcome {

namespace {

using app_server::types::terminal_failures::CodexAppServerTurnTerminalStatus;
using app_server::types::terminal_failures::TerminalStatusKind;
using chat::presentation::models::timeline_blocks::ChatTimelineActivityBlock;
using chat::presentation::models::timeline_blocks::ChatTimelineBlockOrigin;

} // namespace

std::optional<app_server::types::turn_requests::CodexAppServerTurnControl> transcript_run_outcome_status(
    const std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>& rows,
    std::string_view turn_id) {
    // Built once before the scan. For turn "t1" the failure marker is "evt-task-failed::t1"; the
    // whole id must be equal, so markers of other turns, "t10" included, do not match. Cancelled
    // and aborted both map to Interrupted.
    const std::array<std::pair<std::string, TerminalStatusKind>, 4> markers{{
        {fmt::format("evt-task-complete::{}", turn_id), TerminalStatusKind::Completed},
        {fmt::format("evt-task-failed::{}", turn_id), TerminalStatusKind::Failed},
        {fmt::format("evt-task-cancelled::{}", turn_id), TerminalStatusKind::Interrupted},
        {fmt::format("evt-turn-aborted::{}", turn_id), TerminalStatusKind::Interrupted},
    }};
    // The order of the rows decides, not the order of the marker table: if the failed marker's row
    // comes before the completed one, the outcome is Failed.
    for (const auto& row : rows) {
        const auto* activity = std::get_if<ChatTimelineActivityBlock>(&row.value);
        // Rows of any other origin are passed over even when their id equals a marker, so only the
        // canonical transcript can end a turn.
        if (!activity || activity->origin != ChatTimelineBlockOrigin::Canonical) continue;
        for (const auto& [id, kind] : markers) {
            if (activity->id != id) continue;
            // Only the kind is set; the other members keep their defaults, as the marker id tells
            // nothing more about the outcome.
            CodexAppServerTurnTerminalStatus status;
            status.kind = kind;
            return app_server::types::turn_requests::CodexAppServerTurnControl{
                app_server::types::turn_requests::turn_control::TerminalStatus{std::move(status)}};
        }
    }
    // No marker of this turn was found, which is not the same as a failed turn: the rows simply
    // report no end.
    return std::nullopt;
}

// The parameters are taken by value because the coroutine outlives the call expression when it
// suspends, and references to a caller's temporaries could dangle. The blocking task likewise
// captures its own copies of the ids, which are used again after it.
platform::async::Task<void> fence_active_chat_run_from_transcript_run_outcome(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<app_server::CodexAppServerClient> client,
    std::shared_ptr<db_utils::SettingsRepository> settings, std::optional<std::string> project_directory,
    std::string session_id, std::string run_id, std::string thread_id, std::string turn_id) {
    namespace active_turns = turns::lifecycle::active_turns;
    namespace settled = history::session_access::chat::settled_run_overlay_reconciliation;
    // Marks the run finalizing: from here no further turn of it registers and
    // its own finalization, should it come back, finds the run already claimed.
    if (!active_turns::claim_transcript_run_outcome_turn(session_id, run_id, thread_id, turn_id)) co_return;

    // The marker is the authority for the clean-up of the run's overlay rows:
    // without it nothing may remove them, so the run stays as it was.
    auto recorded = co_await platform::async::spawn_blocking(
        [repository = db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(settings->pool()),
         session_id, run_id] { return repository.record_pending_settled_run_reconciliation(session_id, run_id); });
    // Gives the claim up again before leaving. The turn is not settled, the run is not finished
    // and the outbox is not woken on this path.
    if (!recorded) {
        LOG_ERROR(kTranscriptRunOutcomeLogTarget,
                  "Could not persist settled-run overlay cleanup authority: source=transcript error={}",
                  recorded.error().to_string());
        ::tovalo::chat::runs::registry::cancel_chat_run_finalization(session_id, run_id);
        co_return;
    }

    // The app handle and the ids are copied because later steps use them; the project directory
    // has its last use here and is moved.
    auto reconciled = co_await settled::reconcile_settled_run_overlays_from_server(app, client, settings,
                                                                                   std::move(project_directory),
                                                                                   session_id, run_id);
    // Folds two failures into one result: the reconciliation could not be carried out, or it ran
    // but did not complete. Both are handled alike below.
    Result<void> complete = reconciled ? std::move(*reconciled).ensure_complete() : Err(std::move(reconciled).error());
    // There is no return in this branch: the turn and the run are still ended, so a failed
    // clean-up does not hold the session's queued messages back.
    if (!complete) {
        // The marker stays: the restart repair finishes the clean-up later.
        LOG_ERROR(kTranscriptRunOutcomeLogTarget,
                  "Could not reconcile settled-run overlay from transcript: source=transcript error={}",
                  complete.error().to_string());
    }

    // The run is finished only if this still settles the turn with the same four ids that were
    // claimed. Otherwise neither the run nor the outbox is touched from here.
    if (!active_turns::settle_finalizing_codex_app_server_turn(session_id, run_id, thread_id, turn_id)) co_return;
    ::tovalo::chat::runs::registry::finish_chat_run(session_id, run_id);
    // Messages queued behind the run go out now.
    ::tovalo::chat::outbox::service::scope::spawn_outbox_scope_drain(std::move(app), std::move(session_id));
}

} // namespace tovalo::agents::codex::runs::transcript_run_outcome
