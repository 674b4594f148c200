/*
 * Assembles the window for an opened timeline target in a fixed order. The history source is
 * observed under the guard, the page is read, and its cursor is derived. Then the run outcome is
 * fenced, the overlay repair is scheduled, and the live overlay is reconciled against the page's
 * rows. A failure in reading the page, building the cursor or reconciling ends the load with that
 * error. The rows stay in the page until the end because the fence and the reconciliation both
 * read them.
 */
#include "agents/codex/history/timeline/protocol/chat_window.hpp"

#include "agents/codex/history/timeline/protocol/history_page.hpp"
#include "agents/codex/history/timeline/protocol/pagination.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair.hpp"
#include "agents/codex/history/timeline/protocol/window.hpp"
#include "chat/runs/live_timeline/overlay/merging.hpp"
#include "chat/runs/live_timeline/overlay/recording/reduction.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"

#include <utility>

namespace tovalo::agents::codex::history::timeline::protocol {

using platform::async::Task;

// The projection decides whether a run is reported: when it returns none, `active_run` stays empty
// even if the caller passed one. Otherwise its four fields are copied into the contract type.
MainTimelineRows with_active_run_status(std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock> rows,
                                        const std::optional<chat::contracts::ChatActiveRun>& active_run) {
    auto projected = chat::runs::live_timeline::overlay::merging::project_active_run_status(std::move(rows), active_run);
    MainTimelineRows out{std::move(projected.rows), std::nullopt};
    if (projected.active_run) {
        out.active_run = chat::contracts::ChatActiveRun{projected.active_run->app_session_id,
                                                        projected.active_run->run_id,
                                                        projected.active_run->started_at_ms,
                                                        projected.active_run->updated_at_ms};
    }
    return out;
}

// Both parameters are taken by value, so the coroutine frame owns them and references into
// `source` stay valid across every suspension.
Task<Result<ChatLoadResult>> build_protocol_chat_window_result(RestartHistorySourceGuard guard,
                                                               ProtocolWindowSource source) {
    // Computed once and used for the observation, the cursor, the repair and the result, so that
    // all four name the same source.
    const auto token = pagination::history_source_token(source.profile_id, source.exact_rollout_path);
    // Needs the guard still held, so it comes before the release below. The lease it returns
    // outlives the guard and is handed to the repair scheduling; an early error return drops it
    // unused.
    auto repair_lease = restart_reconciliation::observe_restart_history_source(guard, source.app_session_id,
                                                                              source.timeline_target_id, token);
    // The boundary is not re-entrant and the repair scheduling below takes it
    // again: holding it past the observation would wait on itself.
    { [[maybe_unused]] auto released = std::move(guard); }

    // No cursor is given, since an opened window starts at the newest rows.
    auto page = co_await load_visible_protocol_page(ProtocolPageRequest{
        .app = source.app,
        .client = source.client,
        .thread_id = source.thread_id,
        .settings = source.settings,
        .app_session_id = source.app_session_id,
        .cursor = std::nullopt,
        .page_size = source.page_size,
        .project_directory = source.project_directory,
        .exact_rollout_path = source.exact_rollout_path,
        .resume_metadata = std::nullopt,
    });
    if (!page) co_return Err(std::move(page).error());
    auto pagination = pagination::initial_window_pagination(source.thread_id, token, *page);
    if (!pagination) co_return Err(std::move(pagination).error());

    // Awaited before the registry is asked for the active run and before the overlay is
    // reconciled, so both of those steps come after a finished turn has been settled.
    co_await window::fence_transcript_run_outcome(source.app, source.client, source.settings, source.app_session_id,
                                                  source.thread_id, source.project_directory, page->blocks);

    // Started in the background, never waited for: the window answers now.
    auto active_run_id = chat::runs::registry::active_chat_run_id(source.app_session_id);
    co_await restart_reconciliation::schedule_restart_overlay_repair_for_opened_target(
        source.app, std::move(repair_lease), source.app_session_id, source.timeline_target_id, token, source.runtime,
        source.project_directory, std::move(active_run_id), source.settings);

    // Runs for child threads too, keyed by their own target id. Only the use of the resulting
    // active run depends on the target being the main timeline.
    auto reconciled = co_await chat::runs::live_timeline::overlay::recording::reduction::
        reconcile_live_timeline_overlay_for_current_run(
            source.app, db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(source.settings->pool()),
            source.app_session_id, source.timeline_target_id, page->blocks);
    if (!reconciled) co_return Err(std::move(reconciled).error());

    ChatLoadResult result;
    if (source.is_main_timeline()) {
        auto main = with_active_run_status(std::move(page->blocks), reconciled->active_run);
        result.timeline = std::move(main.rows);
        result.active_run = std::move(main.active_run);
    } else {
        // A child thread's timeline shows no run of the session.
        result.timeline = std::move(page->blocks);
    }
    result.boundary_token = token;
    result.native_session_id = source.thread_id;
    result.load_state = chat::contracts::ChatLoadState::Ready;
    result.storage_format = chat::contracts::ChatStorageFormat::Indexed;
    // Only the page's blocks have been moved out above; its count and its older-rows flag are
    // still intact here.
    result.loaded_entries = page->item_count;
    result.has_older_entries = page->has_older;
    result.oldest_cursor = std::move(pagination->cursor);
    result.live_overlay = std::move(reconciled->overlay);
    co_return result;
}

} // namespace tovalo::agents::codex::history::timeline::protocol
