/*
 * Applies the notifications of one watched thread, one at a time, to its live timeline. Each is
 * reduced to a thread id and turn id, checked against the followed thread and then offered to the
 * registry, which decides whether that turn may be shown. Only then is the payload routed by type
 * to the row, command output or file change emitters. A terminal outcome takes its own path, which
 * ends the turn in the registry and clears the timeline. The WatchedTimelineState passed by
 * reference is shared by all these steps, so what one notification leaves pending there is found
 * by the next.
 */
#include "agents/codex/turns/watched_threads/projection.hpp"

#include "agents/codex/turns/watched_threads/registry.hpp"
#include "agents/codex/turns/watched_threads/settlement.hpp"
#include "chat/runs/live_timeline/refresh/registry.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "chat/send/live/live_events/emission.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::codex::turns::watched_threads::projection {

namespace {

namespace notifications = app_server::types::notifications;
namespace projection_live = timeline::live_timeline;
namespace projection_output = timeline::live_timeline::output::command_output;

// Holds copies of the ids, so they stay usable after the notification's payload has been moved
// into an emitter.
struct ProjectedThreadTurn {
    std::string thread_id;
    std::string turn_id;
};

// Thread-scoped notifications only: thread-level records, resolutions, goal
// updates and everything unparsed belong to no watched turn.
std::optional<ProjectedThreadTurn> projected_thread_turn(const follower::CodexAppServerNotification& notification) {
    // Every alternative in the list has both a thread_id and a turn_id. The if constexpr keeps the
    // member access from being compiled for alternatives without them, and an alternative added
    // later is ignored until it is listed here.
    return std::visit(
        [](const auto& value) -> std::optional<ProjectedThreadTurn> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, notifications::AgentMessageDelta> ||
                          std::is_same_v<T, notifications::CommandExecutionOutputDelta> ||
                          std::is_same_v<T, notifications::FileChangePatchUpdated> ||
                          std::is_same_v<T, notifications::TurnCompleted> ||
                          std::is_same_v<T, notifications::ItemStarted> ||
                          std::is_same_v<T, notifications::ItemCompleted> ||
                          std::is_same_v<T, notifications::TokenUsageUpdated> ||
                          std::is_same_v<T, notifications::TurnActivity> ||
                          std::is_same_v<T, notifications::ErrorReported>) {
                return ProjectedThreadTurn{value.thread_id, value.turn_id};
            } else {
                return std::nullopt;
            }
        },
        notification.value);
}

projection_output::LiveCommandOutputScope projection_scope(const projection_live::LiveEmissionContext& context,
                                                           std::string turn_id) {
    // The run id fills two slots because a watched run is named by its thread. For run t1 and turn
    // u2 the scope is {session, t1, t1, u2}.
    return {context.app_session_id, context.run_id, context.run_id, std::move(turn_id)};
}

} // namespace

platform::async::Task<void> emit_completed_watched_item(const projection_live::LiveEmissionContext& context,
                                                        follower::WatchedTimelineState& state, std::string turn_id,
                                                        nlohmann::json item, std::optional<std::int64_t> completed_at_ms) {
    // Must come before emit_item, which takes the item and the turn id by move; in the other order
    // this call would get a moved-from item. The `true` below marks the item as completed, where a
    // started item passes false.
    co_await projection_output::materialize_completed_command_output(state.timeline, state.cache, state.streams, context,
                                                                      projection_scope(context, turn_id), item);
    co_await projection_live::emit_item(state.timeline, context, std::move(turn_id), std::move(item), true,
                                        completed_at_ms);
}

platform::async::Task<void> complete_watched_thread_turn(const projection_live::LiveEmissionContext& context,
                                                         follower::WatchedTimelineState& state, std::string turn_id,
                                                         follower::WatchedThreadTerminalOutcome outcome) {
    // A reference into the caller's context, not a copy. The caller has to keep the context and
    // the state alive until this task has finished, which holds as long as it awaits the task
    // directly.
    const std::string& thread_id = context.run_id;
    // Text still pending has to go out before the reset at the end of this function and before the
    // run event.
    co_await projection_live::flush_pending_assistant_segment(state.timeline, context);
    auto settled = co_await settlement::reconcile_watched_thread_turn(context.app, context.app_session_id, thread_id,
                                                                      context.target.project_directory);
    // A failed reconciliation is logged and the rest still runs. Returning here would leave the
    // turn active in the registry, and begin_turn would then refuse each later turn of this
    // thread.
    if (!settled) {
        LOG_WARN(settlement::kSettlementLogTarget, "Could not reconcile watched child timeline before terminal reload: {}",
                 settled.error().to_string());
    }
    chat::runs::live_timeline::refresh::stop_active_run_live_refresh(context.app_session_id, thread_id, true);
    // From here on begin_turn turns down late notifications of this turn. The call can also remove
    // the registry entry and signal the follower to stop when no claim is left; the steps after it
    // contain no co_await, so they run through without suspending.
    settle_watched_thread_timeline_turn(*context.app, context.app_session_id, thread_id, turn_id);
    auto payload = follower::watched_thread_terminal_payload(context.app_session_id, thread_id, turn_id, outcome,
                                                             projection_live::live_wall_now_ms());
    // Sent after the registry update, so a listener that reacts to the event already finds the
    // turn settled.
    chat::runs::stream_events::emit_chat_desktop_stream_event(*context.app, std::move(payload));
    // The state outlives the turn, so the timeline and the output streams are emptied here for the
    // next one; the cache is kept.
    projection_live::reset_for_watched_thread(state.timeline, thread_id);
    state.streams.clear();
}

platform::async::Task<void> apply_watched_thread_notification(follower::CodexAppServerNotification notification,
                                                              std::string app_session_id, std::string thread_id,
                                                              std::optional<std::string> project_directory,
                                                              std::shared_ptr<platform::shell::AppHandle> app,
                                                              follower::WatchedTimelineState& state) {
    auto ids = projected_thread_turn(notification);
    // An exact comparison, made before the registry is touched, so a notification of another
    // thread can't activate a turn here.
    if (!ids || ids->thread_id != thread_id) co_return;
    // Another turn while one is active, the last settled one, or no entry.
    if (!begin_watched_thread_timeline_turn(*app, app_session_id, thread_id, ids->turn_id)) co_return;
    // By now the turn is the active one, made so by this very notification if none was active. App
    // and ids are copied into the context rather than moved, because the activity branch below
    // uses them again.
    const projection_live::LiveEmissionContext context{app, app_session_id, thread_id,
                                                       projection_live::LiveTarget{thread_id, project_directory}};
    // Tested before the dispatch by type, which has no branch for TurnCompleted. A turn whose
    // first seen notification is the terminal one is handled too: begin_turn has just activated
    // it, and end_turn needs that, since it only ends the active turn.
    if (auto outcome = follower::watched_thread_terminal_outcome(notification)) {
        co_await complete_watched_thread_turn(context, state, ids->turn_id, std::move(*outcome));
        co_return;
    }
    if (auto* delta = std::get_if<notifications::AgentMessageDelta>(&notification.value)) {
        co_await projection_live::append_assistant_delta(state.timeline, context, std::move(delta->item_id),
                                                         std::move(delta->delta));
    } else if (auto* output = std::get_if<notifications::CommandExecutionOutputDelta>(&notification.value)) {
        // Uses the same scope that emit_completed_watched_item builds, so streamed and completed
        // output of a turn agree on session, run and turn.
        co_await projection_output::append_streaming_command_output(state.timeline, state.cache, state.streams, context,
                                                                    projection_scope(context, ids->turn_id),
                                                                    std::move(output->item_id), std::move(output->delta));
    } else if (auto* patch = std::get_if<notifications::FileChangePatchUpdated>(&notification.value)) {
        co_await projection_live::emit_file_change_patch_update(state.timeline, context, ids->turn_id,
                                                                std::move(patch->item_id), std::move(patch->changes));
    } else if (auto* started = std::get_if<notifications::ItemStarted>(&notification.value)) {
        co_await projection_live::emit_item(state.timeline, context, ids->turn_id, std::move(started->item), false,
                                            started->started_at_ms);
    } else if (auto* completed = std::get_if<notifications::ItemCompleted>(&notification.value)) {
        co_await emit_completed_watched_item(context, state, ids->turn_id, std::move(completed->item),
                                             completed->completed_at_ms);
    } else if (notification.is<notifications::TurnActivity>()) {
        // Activity brings no content of its own, so the block list is empty. The thread id is
        // passed twice, as the watched run has no other id.
        co_await chat::send::live::live_events::emission::emit_live_presentation_blocks(
            app, app_session_id, thread_id, projection_live::live_wall_now_ms(), thread_id,
            state.timeline.canonical_thread_id, {});
    }
    // Token usage and errors only activate the turn.
}

} // namespace tovalo::agents::codex::turns::watched_threads::projection
