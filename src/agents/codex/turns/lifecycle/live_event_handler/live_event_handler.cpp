/*
 * Turns the events of a running Codex turn into their effects: timeline emissions, stored command
 * output, context usage, outbox reconciliation and approval answers. handle_turn_event chooses the
 * branch by the variant's type and moves the payload on; started and completed items both continue
 * in handle_item, whose steps run in a fixed order. Streamed command output and the completed item
 * that closes it meet through the handler's streams and cache under one scope. Approvals are
 * either shown in the chat or answered through the client, depending on a flag set at
 * construction.
 */
#include "agents/codex/turns/lifecycle/live_event_handler/live_event_handler.hpp"

#include "agents/codex/app_server/approvals/resolution.hpp"
#include "agents/codex/app_server/client.hpp"
#include "agents/codex/context_usage/context_usage.hpp"
#include "agents/codex/history/timeline/items/live/live_item.hpp"
#include "agents/codex/turns/lifecycle/live_event_handler/outbox_reconciliation.hpp"
#include "chat/send/live/approval_emission.hpp"
#include "chat/send/live/live_events/emission.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/mobile_notifications/mobile_notifications.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler {

using platform::async::Task;
namespace live_turn_events = app_server::types::turn_requests::turn_event;
namespace live = timeline::live_timeline;
namespace output = timeline::live_timeline::output::command_output;
using chat::approvals::models::ChatApprovalEvent;

namespace {

// The shape is tested step by step because get_ref throws on a value of another type; an item like
// {"type": 5} simply doesn't match.
bool live_handler_item_has_type(const nlohmann::json& item, std::string_view type) {
    if (!item.is_object()) return false;
    auto it = item.find("type");
    return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// An empty string still passes; a missing id or one of another JSON type does not.
bool live_handler_item_has_text_id(const nlohmann::json& item) {
    if (!item.is_object()) return false;
    auto it = item.find("id");
    return it != item.end() && it->is_string();
}

} // namespace

LiveTurnEventHandler::LiveTurnEventHandler(LiveCommandOutputCache cache,
                                           std::shared_ptr<app_server::CodexAppServerClient> client,
                                           LiveEmissionContext context, std::string thread_id, std::string turn_id,
                                           LiveAppServerTurnTimeline& timeline, bool auto_accepts_approvals)
    : cache_(std::move(cache)),
      client_(std::move(client)),
      context_(std::move(context)),
      thread_id_(std::move(thread_id)),
      turn_id_(std::move(turn_id)),
      timeline_(timeline),
      auto_accepts_approvals_(auto_accepts_approvals) {}

// Streaming and completion both build their scope here, so a command's deltas and its final item
// are filed under the same session, run, thread and turn. The thread is the one given to the
// constructor, not context_.target.thread_id, which the approval events use.
output::LiveCommandOutputScope LiveTurnEventHandler::command_output_scope() const {
    return {context_.app_session_id, context_.run_id, thread_id_, turn_id_};
}

// The event is taken by value so that a branch can move strings and JSON out of it. A variant
// holds one alternative at a time, so at most one branch runs, and an event that matches none
// succeeds without effect.
Task<Result<void>> LiveTurnEventHandler::handle_turn_event(
    app_server::types::turn_requests::CodexAppServerTurnEvent turn_event) {
    if (auto* delta = std::get_if<live_turn_events::AgentMessageDelta>(&turn_event.value)) {
        co_await live::append_assistant_delta(timeline_, context_, std::move(delta->item_id), std::move(delta->delta));
    } else if (auto* output_delta = std::get_if<live_turn_events::CommandExecutionOutputDelta>(&turn_event.value)) {
        // streams_ lives as long as the handler, so state kept there carries over from one delta
        // to the next and on to the completed item.
        co_await output::append_streaming_command_output(timeline_, cache_, streams_, context_, command_output_scope(),
                                                         std::move(output_delta->item_id), std::move(output_delta->delta));
    } else if (auto* patch = std::get_if<live_turn_events::FileChangePatchUpdated>(&turn_event.value)) {
        co_await live::emit_file_change_patch_update(timeline_, context_, turn_id_, std::move(patch->item_id),
                                                    std::move(patch->changes));
    } else if (auto* started = std::get_if<live_turn_events::ItemStarted>(&turn_event.value)) {
        co_await handle_item(started->started_at_ms, std::move(started->item), false);
    } else if (auto* completed = std::get_if<live_turn_events::ItemCompleted>(&turn_event.value)) {
        // The true flag is what lets handle_item store the final command output and raise the
        // mobile alert.
        co_await handle_item(completed->completed_at_ms, std::move(completed->item), true);
    } else if (auto* usage = std::get_if<live_turn_events::TokenUsageUpdated>(&turn_event.value)) {
        // Kept with or without a project directory: almost every send carries
        // one, and the context meter would otherwise never move.
        co_await context_usage::observe(context_.app, context_.app_session_id, context_.run_id,
                                        context_.target.project_directory, std::move(usage->token_usage),
                                        live::live_wall_now_ms());
    } else if (auto* asked = std::get_if<live_turn_events::ApprovalRequested>(&turn_event.value)) {
        co_return co_await handle_approval_requested(std::move(asked->request));
    } else if (auto* resolved = std::get_if<live_turn_events::ApprovalResolved>(&turn_event.value)) {
        co_await handle_approval_resolved(std::move(resolved->request), resolved->decision);
    }
    // A goal update changes nothing here.
    co_return Result<void>{};
}

Task<Result<void>> LiveTurnEventHandler::handle_approval_requested(chat::approvals::models::ChatApprovalRequest request) {
    // Success here means the request was shown, not that it was decided; its end arrives later as
    // a separate ApprovalResolved event.
    if (!auto_accepts_approvals_) {
        co_await chat::send::live::approval_emission::emit_live_approval_event(
            context_.app, context_.app_session_id, context_.run_id, context_.target.thread_id,
            ChatApprovalEvent{ChatApprovalEvent::Requested{std::move(request)}});
        co_return Result<void>{};
    }
    // An empty resolution means this request has no automatic acceptance. The request is passed
    // without being moved, so its id is still there for the error text.
    auto resolution = app_server::approvals::resolution::automatic_acceptance_resolution(request);
    if (!resolution) {
        co_return Err(AppError::validation_error(fmt::format("Codex approval request '{}' cannot be accepted automatically",
                                                             request.request_id.to_string())));
    }
    // The client's result is returned as it is, so an answer it reports as failed also fails the
    // event.
    co_return co_await client_->resolve_approval(std::move(*resolution));
}

Task<void> LiveTurnEventHandler::handle_approval_resolved(
    chat::approvals::models::ChatApprovalRequest request, std::optional<chat::approvals::models::ChatApprovalDecision> decision) {
    // An accepted-automatically request was never shown, so neither is its end.
    if (auto_accepts_approvals_) co_return;
    // The decision may be empty and is then passed on empty, so a request that ended without one
    // still gets its resolved event.
    co_await chat::send::live::approval_emission::emit_live_approval_event(
        context_.app, context_.app_session_id, context_.run_id, context_.target.thread_id,
        ChatApprovalEvent{ChatApprovalEvent::Resolved{std::move(request), decision}});
}

Task<void> LiveTurnEventHandler::handle_item(std::optional<std::int64_t> item_time_ms, nlohmann::json item,
                                             bool completed) {
    // Reconciliation needs a definite time, so the wall clock fills in for a missing one.
    // emit_item further down gets the original optional and can still tell that the time was
    // absent.
    const std::int64_t item_time = item_time_ms ? *item_time_ms : live::live_wall_now_ms();
    // Called for started and completed items of whatever type, since nothing is filtered here. It
    // comes first, before the item reaches the timeline.
    co_await outbox_reconciliation::reconcile_observed_user_message(
        outbox_reconciliation::ObservedUserMessageTurn{context_.app, context_.app_session_id, context_.run_id,
                                                       thread_id_, turn_id_},
        item, completed, item_time);

    // Deltas are appended by item id, so a completed command without a text id has nothing to be
    // matched by and skips this step. It runs ahead of emit_item, so the command's output is dealt
    // with before the completed item is emitted.
    if (completed && live_handler_item_has_type(item, "commandExecution") && live_handler_item_has_text_id(item)) {
        co_await output::materialize_completed_command_output(timeline_, cache_, streams_, context_,
                                                              command_output_scope(), item);
    }

    // The agent threads notice of collaboration items is emitted by emit_item.
    co_await live::emit_item(timeline_, context_, turn_id_, item, completed, item_time_ms);

    // Limited to completion, so an item that is reported as started and then as completed raises
    // one alert and not two.
    if (completed) notify_async_agent_message(item);
}

void LiveTurnEventHandler::notify_async_agent_message(const nlohmann::json& item) const {
    if (!live_handler_item_has_type(item, "agentMessage")) return;
    // The id, text and questions are taken from the converted timeline entries instead of being
    // picked out of the raw JSON. An item that converts to no entries raises no alert.
    auto entries = history::timeline::items::live::timeline_entries_from_app_server_live_item(turn_id_, 0, item, true);
    if (entries.empty()) return;
    // Only the last entry counts: if the conversion gives several, a question in an earlier one
    // raises no alert.
    auto& last = entries.back();
    // The alert needs both the message's text and what it asks.
    if (!last.async_message || last.text.empty()) return;
    // last points into the local entries, so its id, questions and text can be moved out; the
    // session, run and project directory are members and must stay intact for later events.
    services::agent_tools::mobile_notifications::notify_async_agent_message(
        std::string(kCodexAgentDisplayName), std::move(last.id), context_.app_session_id, context_.run_id,
        context_.target.project_directory, std::move(last.async_message->questions), std::move(last.text));
}

} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler
