/*
 * Feeds each agent message to the view it belongs to, publishes that view, and closes subagent
 * views when they finish or the turn ends. `observe` offers a message to the task events first,
 * then to the subagents, and falls back to the turn's own projection. Work that would hold up the
 * turn, such as moving saved rows or asking the host for history, runs in spawned tasks. A history
 * answer returns through the turn's lead-read channel and is applied by `show_lead_messages`. A
 * subagent is marked settled in the turn's `subagents` before its closing event goes out.
 */
#include "agents/claude/run/turn/views.hpp"

#include "agents/claude/history/settlement.hpp"
#include "agents/claude/projection/json_fields.hpp"
#include "agents/claude/run/turn/turn.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "chat/send/live/live_events/agent_threads.hpp"
#include "chat/send/live/live_events/live_run_events.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::agents::claude::run::turn {

namespace {

namespace run_events = chat::send::live::live_events::live_run_events;

// A streamed piece of a reply: its publish may be held back.
bool views_streamed(const nlohmann::json& message) {
    return projection::fields::text_is(message, "type", "stream_event");
}

// Takes its arguments by value: the task is spawned and may run on after the caller's request,
// strings and options are gone.
platform::async::Task<void> views_settle(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
                                         std::string agent_id, runtime::process::ClaudeHostOptions options,
                                         std::shared_ptr<platform::async::Clock> clock) {
    // Awaited before the event is emitted, so whoever reacts to the event finds the move of the
    // rows already attempted.
    auto settled = co_await history::settlement::settle_saved_rows(app_session_id, agent_id, app, options);
    if (!settled) {
        LOG_WARN(views::kViewsLogTarget, "Could not move the saved rows of the Claude subagent '{}' out of its live overlay: {}",
                 agent_id, settled.error().to_string());
    }
    auto payload = run_events::completed_run_event_payload(app_session_id, agent_id, agent_id, agent_id, std::nullopt,
                                                           subagents::live::epoch_ms(*clock));
    chat::runs::stream_events::emit_chat_stream_event(*app, std::move(payload));
}

// Sends the history request and hands its outcome to the turn, waiting for
// room; a turn that has ended refuses it and the outcome is dropped.
platform::async::Task<void> views_read_lead(std::shared_ptr<runtime::process::ClaudeHost> host, nlohmann::json request,
                                            std::string agent_id,
                                            platform::async::Sender<subagents::lead_messages::LeadRead> results) {
    // A failed request is not handled here; the error travels inside the `LeadRead` and is logged
    // by `show_lead_messages`.
    auto answer = co_await host->request(std::move(request));
    (void)co_await results.send(subagents::lead_messages::LeadRead{std::move(agent_id), std::move(answer)});
}

} // namespace

namespace views {

// The first failed publish cuts the later steps short through `outcome`: remaining linked views
// are not published, the projection is not linked and the subagent is not settled here.
platform::async::Task<Result<void>> observe(Turn& turn, const nlohmann::json& message) {
    const std::int64_t now = turn.now_ms();
    // Starts as success, so a task event that changes no view returns success.
    Result<void> outcome;
    if (auto change = turn.subagents.task_event(message, now)) {
        if (change->changed && turn.request.app) {
            chat::send::live::live_events::agent_threads::emit_agent_threads_changed(*turn.request.app,
                                                                                     turn.request.session_id);
        }
        if (change->link) {
            const auto& [tool_use_id, link] = *change->link;
            for (const auto& agent_id : turn.subagents.set_link(tool_use_id, link)) {
                outcome = co_await turn.publish_view(agent_id);
                if (!outcome) break;
            }
            // The turn's own projection may show the same tool call, so it is linked too, and
            // published only when the link changed something there.
            if (outcome && turn.projection.set_link(tool_use_id, link)) {
                outcome = co_await turn.publish_view(std::nullopt);
            }
        }
        if (outcome && change->settle && turn.subagents.settle(*change->settle)) {
            // What the view still holds back goes out first: the settling moves
            // the saved rows out of the overlay, and a write after it would
            // bring them back.
            outcome = co_await turn.publish_view(*change->settle);
            // Runs even when the publish just above failed: the subagent is already marked settled
            // by then, so this is where its closing event has to come from.
            settle_subagent_view(turn.request, *change->settle, turn.host_options);
        }
    } else if (auto agent = turn.subagents.message(message, now)) {
        // The flag marks a streamed piece, whose publish may wait; a complete message passes
        // false.
        outcome = co_await turn.publish_view(*agent, views_streamed(message));
    } else {
        turn.projection.message(message, turn.operations, now);
        outcome = co_await turn.publish_view(std::nullopt, views_streamed(message));
    }
    // Reached on every path, also after a failed publish; `outcome` still reports that failure to
    // the caller.
    turn.read_lead_messages(message);
    co_return outcome;
}

void settle_subagent_view(const chat::send::ChatSendRequest& request, std::string agent_id,
                          runtime::process::ClaudeHostOptions options) {
    // Without an app handle there is nowhere to emit to, so neither the row move nor the event is
    // started.
    if (!request.app) return;
    auto& rt = platform::async::Runtime::or_global(options.runtime);
    platform::async::spawn(rt, views_settle(request.app, request.session_id, std::move(agent_id), options, rt.clock_ptr()));
}

// Unlike `settle_subagent_view`, this emits its events directly, without a spawned task and
// without moving saved rows.
void stop_open_subagents(const chat::send::ChatSendRequest& request, subagents::live::RunSubagents& subagents,
                         bool stopped) {
    // `end()` stands first in the condition so that it runs even without an app; swapping the
    // operands would skip it.
    if (subagents.end() && request.app) {
        chat::send::live::live_events::agent_threads::emit_agent_threads_changed(*request.app, request.session_id);
    }
    for (const auto& agent_id : subagents.unsettled()) {
        // Comes before the app check, so the bookkeeping is completed even when no event can be
        // sent.
        subagents.settle(agent_id);
        if (!request.app) continue;
        const std::int64_t now = chat::runs::stream_events::epoch_ms_now();
        auto payload = stopped ? run_events::aborted_run_event_payload(request.session_id, agent_id, std::nullopt,
                                                                       agent_id, now)
                               : run_events::completed_run_event_payload(request.session_id, agent_id, agent_id,
                                                                         agent_id, std::nullopt, now);
        chat::runs::stream_events::emit_chat_stream_event(*request.app, std::move(payload));
    }
}

} // namespace views

// Finds the subagent through the tool call that started it: the message's parent id is looked up
// in `calls()`, which gives the agent id. A message without a parent, or with a parent not known
// there, starts no read.
void Turn::read_lead_messages(const nlohmann::json& message) {
    const std::string* parent = projection::fields::text(message, "parent_tool_use_id");
    if (!parent) return;
    const auto call = subagents.calls().find(*parent);
    if (call == subagents.calls().end()) return;
    const std::string agent_id = call->second;
    // `lead` decides whether this message calls for a read, which keeps a history request from
    // going out for every subagent message.
    if (!lead.wants_read(agent_id, message)) return;
    // A braced list of pairs that each begin with a string becomes a JSON object, not an array of
    // arrays. The request asks for at most 100 entries.
    nlohmann::json history{{"method", "subagentHistory"},
                           {"cwd", project_directory},
                           {"sessionId", native_session_id},
                           {"agentId", agent_id},
                           {"limit", 100}};
    // Spawned rather than awaited, so the turn can go on handling events while the host prepares
    // the history.
    platform::async::spawn(platform::async::Runtime::or_global(host_options.runtime),
                           views_read_lead(host, std::move(history), agent_id, lead_read_sender));
}

platform::async::Task<Result<void>> Turn::show_lead_messages(subagents::lead_messages::LeadRead read) {
    // A failed read is logged and reported as success: missing lead messages must not end the
    // turn.
    if (!read.answer) {
        LOG_WARN(views::kViewsLogTarget, "Could not read the lead messages of the Claude subagent '{}': {}", read.agent_id,
                 read.answer.error().to_string());
        co_return Result<void>{};
    }
    auto fresh = lead.take_new(read.agent_id, *read.answer);
    auto* view = subagents.view(read.agent_id);
    // The subagent may have no view by the time the answer arrives, and a history with nothing new
    // needs no publish.
    if (!view || fresh.empty()) co_return Result<void>{};
    const std::int64_t now = now_ms();
    // All new messages go in under one timestamp and are published together afterwards, so three
    // fresh messages cause one publish, not three.
    for (const auto& message : fresh) view->message(message, projection::Operations{}, now);
    co_return co_await publish_view(read.agent_id);
}

} // namespace tovalo::agents::claude::run::turn
