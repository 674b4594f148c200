/*
 * Records live rows of a child thread and, for an authorized watched child, copies the progress
 * rows into the session's own timeline. The authorization check picks the road: an unauthorized
 * write goes to the ordinary active-run recording, an authorized one is stored under the child's
 * ownership first and mirrored to the parent second. The session's active run is checked before
 * and after the parent write, since it can change while the coroutine is suspended. The returned
 * targets name the timelines whose snapshots the caller receives, child before parent.
 */
#include "agents/codex/runs/child_thread_routing.hpp"

#include "agents/codex/turns/watched_threads/claims.hpp"
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/send/live/live_block_routing.hpp"
#include "chat/session_messages/stored/rows.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <utility>

namespace tovalo::agents::codex::runs::child_thread_routing {

namespace {

using chat::contracts::ChatTimelineActivityMarkerKind;
using chat::presentation::models::blocks::ChatPresentationActivityKind;
using chat::presentation::models::timeline_blocks::ChatTimelineActivityBlock;

// An approval qualifies a row whatever its kind, and so does a compaction marker. Only rows with
// neither are judged by their activity kind.
bool shows_parent_progress(const ChatTimelineActivityBlock& row) {
    if (row.approval) return true;
    const auto& marker = row.activity.marker_kind;
    if (marker && (*marker == ChatTimelineActivityMarkerKind::ContextCompacting ||
                   *marker == ChatTimelineActivityMarkerKind::ContextCompacted)) {
        return true;
    }
    const auto kind = row.activity.kind;
    return kind == ChatPresentationActivityKind::Command || kind == ChatPresentationActivityKind::CommandOutput ||
           kind == ChatPresentationActivityKind::Patch;
}

} // namespace

std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock> parent_progress_blocks(
    const std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>& rows) {
    std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock> out;
    for (const auto& row : rows) {
        // get_if gives null for a block that is not an activity, so such blocks are skipped. Of a
        // text block, a command and a patch, the last two are kept in that order.
        const auto* activity = std::get_if<ChatTimelineActivityBlock>(&row.value);
        if (activity && shows_parent_progress(*activity)) out.push_back(row);
    }
    return out;
}

platform::async::Task<Result<std::vector<chat::runs::live_timeline::overlay::recording::PersistedLiveTimelineTarget>>>
record_codex_child_thread_live_blocks(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string child_thread_id,
    std::string canonical_thread_id, std::string run_id,
    std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock> rows) {
    namespace persistence = chat::runs::live_timeline::overlay::recording::persistence;
    using Rows = std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>;
    using Targets = std::vector<chat::runs::live_timeline::overlay::recording::PersistedLiveTimelineTarget>;

    auto authorized = turns::watched_threads::watched_child_timeline_write_is_authorized(
        *app, app_session_id, child_thread_id, canonical_thread_id, run_id);
    // An error means that the check itself failed and ends the recording. A false answer is no
    // error and only selects the other road below.
    if (!authorized) co_return Err(std::move(authorized).error());
    if (!*authorized) {
        auto recorded = co_await chat::send::live::live_block_routing::record_live_timeline_blocks_for_active_run(
            std::move(app), std::move(app_session_id), std::move(child_thread_id), std::move(canonical_thread_id),
            std::move(rows));
        co_return recorded;
    }

    // Must be taken before the next statement, which moves rows away; afterwards the mirror would
    // be built from a moved-from vector.
    auto mirror = parent_progress_blocks(rows);
    auto completed = co_await chat::session_messages::stored::rows::with_stored_facts(
        app, app_session_id, std::make_shared<const Rows>(std::move(rows)));
    // Written with the child's thread id and the run id as ownership. The child gets the full set
    // of rows, not the filtered one, and an error here returns before the parent is touched.
    auto child = co_await persistence::persist_live_timeline_overlay_with_ownership(
        app, persistence::live_timeline_overlay_repository(*app), app_session_id, child_thread_id, canonical_thread_id,
        *completed, persistence::LiveOverlayOwnership{child_thread_id, run_id}, std::nullopt, false, {});
    if (!child) co_return Err(std::move(child).error());
    Targets targets;
    targets.push_back({child_thread_id, std::move(child->snapshot), child->written, true});
    // The awaits above give the session time to end this run or start another. In that case the
    // child's write is still reported, but the parent timeline is left alone.
    if (chat::runs::registry::active_chat_run_id(app_session_id) != run_id) co_return targets;

    // The filtered rows get their stored facts separately from the child's rows. An empty mirror
    // is not skipped: it passes through the same steps.
    auto mirror_completed = co_await chat::session_messages::stored::rows::with_stored_facts(
        app, app_session_id, std::make_shared<const Rows>(std::move(mirror)));
    // The session id appears twice because the parent timeline is stored under the session's own
    // id. No child ownership is given here; the run id is passed instead.
    auto parent = co_await persistence::persist_live_timeline_overlay_with_ownership(
        app, persistence::live_timeline_overlay_repository(*app), app_session_id, app_session_id, canonical_thread_id,
        *mirror_completed, std::nullopt, run_id, true, {});
    if (!parent) {
        LOG_WARN(kChildThreadRoutingLogTarget, "Could not update derived parent progress overlay for session '{}': {}",
                 app_session_id, parent.error().to_string());
        // The child's rows are already stored, so the call still succeeds with that one target.
        co_return targets;
    }
    // Checked again because the run can change during the parent write. The parent's snapshot is
    // then withheld from the targets, so that the caller does not get it as the state of a run
    // that is no longer active.
    if (chat::runs::registry::active_chat_run_id(app_session_id) == run_id) {
        targets.push_back({app_session_id, std::move(parent->snapshot), parent->written, false});
    }
    co_return targets;
}

} // namespace tovalo::agents::codex::runs::child_thread_routing
