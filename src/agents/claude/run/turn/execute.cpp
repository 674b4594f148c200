/*
 * Runs one Claude turn from opening the host session to its ending. execute opens the session,
 * claims the operation, sends the message and then hands a Turn to execute_loop, which waits for
 * one wake-up at a time and lets the matching branch change the turn until one ends it. Steers
 * arriving in that loop go through Turn::steer, which first handles the host events already
 * waiting and then joins or withdraws a message. The HostEventQueue is shared by these steps, so
 * that host events are still received while a request awaits its answer. Errors before the first
 * send are mostly unadmitted; from the send on they are uncertain.
 */
#include "agents/claude/run/turn/execute.hpp"

#include "agents/claude/run/app_tools.hpp"
#include "agents/claude/run/registry.hpp"
#include "agents/claude/run/turn/ending.hpp"
#include "agents/claude/run/turn/joined.hpp"
#include "agents/codex/turns/observations/stop_race.hpp"
#include "agents/reply_style/reply_style.hpp"
#include "agents/session_rules/session_rules.hpp"
#include "chat/chat_settings/chat_settings_authority.hpp"
#include "chat/chat_settings/remembered.hpp"
#include "chat/contracts/tool.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/send/live/live_events/start.hpp"
#include "chat/send/operation_persistence.hpp"
#include "chat/sessions/titles/lifecycle.hpp"
#include "db_utils/registered_settings.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/chat_agent.hpp"
#include "utils/seams/step_hook.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

namespace tovalo::agents::claude::run::turn {

namespace {

using chat::send::ChatSendOutcome;

constexpr std::string_view kJoinedSteerLogTarget = "app::agents::claude::run::turn::joined";

// Has no default label, so a compiler can warn when a new mode is not handled. ReadOnly, and any
// value outside the list, leaves the switch and gets "plan".
std::string_view execute_permission_mode(tovalo::runtime::ChatAccessMode mode) {
    switch (mode) {
    case tovalo::runtime::ChatAccessMode::Unrestricted:
        return "bypassPermissions";
    case tovalo::runtime::ChatAccessMode::FullAccess:
        return "auto";
    case tovalo::runtime::ChatAccessMode::FullAuto:
        return "acceptEdits";
    case tovalo::runtime::ChatAccessMode::ReadOnly:
        break;
    }
    return "plan";
}

// The message id given here is the one a later "cancel" request must name.
nlohmann::json execute_send_request(const runtime::storage::ClaudeOperation& operation, std::string text) {
    return nlohmann::json{{"method", "send"}, {"messageId", operation.native_message_id}, {"text", std::move(text)}};
}

tovalo::agents::reply_style::ReplyStyle execute_reply_style(const chat::send::ChatSendRequest& request) {
    auto settings = request.settings;
    if (!settings && request.app) {
        if (auto registered = db_utils::registered_settings(*request.app)) settings = *registered;
    }
    // Without any settings the style is the one an empty settings table gives.
    if (!settings) return tovalo::agents::reply_style::ReplyStyle::Ste;
    return tovalo::agents::reply_style::current(*settings);
}

// A further message for the running turn: claimed, sent and waiting for its
// proof, or the reason it was not taken.
platform::async::Task<ChatSendOutcome> execute_join(Turn& turn, chat::send::ChatSendRequest joined,
                                                    HostEventQueue& events) {
    // A join that names no thread is accepted; one that names another thread is refused before
    // anything is claimed or sent.
    if (joined.thread_id && *joined.thread_id != turn.native_session_id) {
        co_return std::unexpected(unadmitted(std::string(kClaudeChildThread)));
    }
    // A join of an operation already waiting is answered again, not sent again.
    if (turn.proof.messages.find(joined.operation_id)) co_return turn.join(joined);
    // The claim ends in one of three ways: refused, already delivered by an earlier run, or ours
    // to send. Only the last reaches the host, so a message delivered before is answered with its
    // old result and not sent twice.
    auto claim = co_await joined::claim(joined, turn.native_session_id);
    if (auto* refused = std::get_if<chat::send::ChatSendError>(&claim)) co_return std::unexpected(std::move(*refused));
    if (auto* earlier = std::get_if<joined::DeliveredEarlier>(&claim)) co_return std::move(earlier->result);
    auto operation = std::get<joined::Claimed>(std::move(claim)).operation;
    // Waiting through the queue keeps host events coming in while the answer is outstanding; they
    // are handled afterwards by the loop.
    auto sent = co_await events.while_receiving(
        turn.host->request(execute_send_request(operation, joined::input_text(joined))));
    // Uncertain rather than unadmitted: the host may have taken the message even though its answer
    // failed.
    if (!sent) co_return std::unexpected(uncertain(sent.error().to_string()));
    auto accepted = turn.join(joined);
    // The dereferences rely on Turn::join having filled the run, thread and turn ids and the time.
    auto recorded = co_await chat::send::operation_persistence::persist_accepted_operation_if_needed(
        joined.settings, joined.session_id, joined.operation_id, *accepted.run_id, *accepted.thread_id,
        *accepted.turn_id, *accepted.accepted_at, std::nullopt, std::nullopt);
    // The host already has the message, so a failed save must not turn the join into a refusal.
    if (!recorded) {
        LOG_WARN(kJoinedSteerLogTarget, "Could not save the accepted Claude message '{}' for session '{}': {}",
                 joined.operation_id, joined.session_id, recorded.error());
    }
    // Copied into the map first, because the next statement moves the operation away.
    turn.operations.insert_or_assign(operation.native_message_id, operation);
    // The `true` marks the entry as joined. That is what lets an idle report start the grace for
    // it and what lets execute_withdraw find it.
    turn.proof.messages.push(delivery::Waiting{std::move(operation), std::nullopt, true, delivery::WaitingState::Waiting});
    co_return accepted;
}

// Asks the host to give back a joined message. False means there was no such entry or the host did
// not cancel it; an error text means the request itself failed, so the outcome is unknown.
// take_back maps these to NotPending and Unconfirmed.
platform::async::Task<std::expected<bool, std::string>> execute_withdraw(Turn& turn, std::string operation_id,
                                                                         HostEventQueue& events) {
    const delivery::Waiting* entry = nullptr;
    for (const auto& candidate : turn.proof.messages.entries()) {
        // The turn's first message is not marked as joined and so cannot be withdrawn here; an
        // entry already cancelled is passed over too.
        if (candidate.joined && candidate.state != delivery::WaitingState::Cancelled &&
            candidate.operation.operation_id == operation_id) {
            entry = &candidate;
            break;
        }
    }
    if (!entry) co_return false;
    nlohmann::json cancel{{"method", "cancel"}, {"messageId", entry->operation.native_message_id}};
    auto answer = co_await events.while_receiving(turn.host->request(std::move(cancel)));
    if (!answer) co_return std::unexpected(answer.error().to_string());
    auto cancelled = answer->is_object() ? answer->find("cancelled") : answer->end();
    // Only an object with "cancelled" set to boolean true counts. The object test comes first so
    // that the iterator is looked at only when it came from a lookup.
    if (!answer->is_object() || cancelled == answer->end() || !cancelled->is_boolean() || !cancelled->get<bool>()) {
        co_return false;
    }
    // Looked up again: the list belongs to this task, but a pointer across a wait is not kept.
    if (auto* taken = turn.proof.messages.find(operation_id)) {
        // A cancelled entry no longer starts a grace at idle, and clearing its check time drops
        // the delivery check planned for it.
        taken->state = delivery::WaitingState::Cancelled;
        taken->check_at.reset();
    }
    co_return true;
}

// Handles the events the host has handed over so far, as the loop would;
// true when one of them ends the turn. Only those waiting now are taken, so
// a host that streams on cannot hold the steer back.
platform::async::Task<bool> execute_catch_up(Turn& turn, HostEventQueue& events) {
    // The count is taken once. If three events are waiting, at most three are handled, even when
    // more arrive during the awaits in the body.
    for (auto waiting = events.receive_waiting(); waiting > 0; --waiting) {
        auto event = events.take_waiting();
        if (!event) break;
        if (co_await turn.event(std::move(event))) co_return true;
    }
    // The end of the stream is reported after the waiting events, so an idle report among them can
    // still end the turn normally before the disconnect counts as a failure.
    if (events.ended()) co_return co_await turn.event(std::nullopt);
    co_return false;
}

// Shows a worker's progress on its tool call. Unreadable progress or a failed publish is only
// logged, unlike other failed publishes, which fail the turn.
platform::async::Task<void> execute_progress(Turn& turn, Progress progress) {
    auto video = chat::contracts::read_chat_explainer_video(progress.progress);
    if (!video) {
        LOG_WARN(kTurnLogTarget, "Could not show the progress of tool call {}: {}", progress.tool_call_id,
                 video.error().to_string());
        co_return;
    }
    turn.projection.tool_progress(progress.tool_call_id, std::move(*video));
    auto published = co_await turn.publish_view(std::nullopt);
    if (!published) {
        LOG_WARN(kTurnLogTarget, "Could not show the progress of tool call {}: {}", progress.tool_call_id,
                 published.error().to_string());
    }
}

// The loop: one wake-up per pass until a branch ends it, then the ending.
platform::async::Task<ChatSendOutcome> execute_loop(std::unique_ptr<Turn> turn, HostEventQueue& events,
                                                    codex::turns::observations::stop_race::StopSignal& abort,
                                                    platform::async::Receiver<Steer>& steers) {
    // The first tick is due at once: a run already aborted leaves at once.
    auto next_tick = turn->monotonic_now();
    for (;;) {
        // Rebuilt on each pass because the branches below change what there is to wait for. A
        // source left unset, such as the tool ends with no tool running, is not waited on.
        WaitSources sources;
        if (turn->tools.running()) sources.tool_ends = &turn->tools.ends();
        sources.abort = &abort.changes();
        sources.next_tick = next_tick;
        sources.check = turn->proof.check_outcome();
        // Either a running check's outcome or the next check's due time is waited on, not both, so
        // a second check is not started while one runs.
        if (!sources.check) sources.check_due = turn->proof.due_at();
        sources.steers = &steers;
        sources.lead_reads = &turn->lead_reads;
        if (turn->grace_since) sources.grace_deadline = *turn->grace_since + turn->timings.grace;
        sources.publish_due = turn->streamed.due_at();
        sources.events = &events;
        Wake wake = co_await next_wake(sources);

        bool ends = false;
        if (auto* tool = std::get_if<ToolCallEnded>(&wake)) {
            auto collected = turn->tools.collect(std::move(tool->end));
            if (!collected) ends = turn->fail(collected.error().to_string());
        } else if (std::holds_alternative<AbortChanged>(wake)) {
            turn->aborted = true;
            // Closed before the interrupt, which is awaited directly and not through the queue:
            // events sent after the abort no longer matter to this turn.
            events.close();
            // Its answer or failure alike: the ending stops the host anyway.
            (void)co_await turn->host->request(nlohmann::json{{"method", "interrupt"}});
            ends = true;
        } else if (std::holds_alternative<Ticked>(wake)) {
            const auto now = turn->monotonic_now();
            next_tick += turn->timings.tick;
            // Keeps the rhythm when a pass is slightly late and skips missed ticks when it is very
            // late. With a tick of 10 due at 100, waking at 103 sets 110, while waking at 125 sets
            // 135 instead of firing for 110 and 120.
            if (next_tick <= now) next_tick = now + turn->timings.tick;
            chat::runs::registry::touch_chat_run(turn->request.session_id, turn->request.run_id, turn->now_ms());
            // An abort can also be known only to the run registry, so each tick asks there. This
            // path sends no interrupt and leaves the host to the ending.
            if (chat::runs::registry::is_aborted_run(turn->request.run_id)) {
                turn->aborted = true;
                ends = true;
            }
        } else if (std::holds_alternative<CheckDue>(wake)) {
            (void)turn->proof.start_due_check(turn->monotonic_now());
        } else if (auto* checked = std::get_if<CheckEnded>(&wake)) {
            // A check that proves nothing yields no entry and the loop just goes on; a proven
            // message is shown and leaves the outbox.
            if (auto proven = turn->proof.finish_check(std::move(checked->outcome), turn->monotonic_now())) {
                auto shown = co_await turn->show_delivered(std::move(*proven));
                if (!shown) ends = turn->fail(shown.error().to_string());
            }
        } else if (auto* steer = std::get_if<SteerArrived>(&wake)) {
            ends = co_await turn->steer(std::move(steer->steer), events);
        } else if (auto* read = std::get_if<LeadReadArrived>(&wake)) {
            auto shown = co_await turn->show_lead_messages(std::move(read->read));
            if (!shown) ends = turn->fail(shown.error().to_string());
        } else if (std::holds_alternative<GraceElapsed>(wake)) {
            // No further message came within the grace after the idle report, so the turn ends
            // even though a joined message may still be unproven.
            ends = true;
        } else if (std::holds_alternative<PublishDue>(wake)) {
            auto published = co_await turn->publish_held(false);
            if (!published) ends = turn->fail(published.error().to_string());
        } else if (auto* event = std::get_if<HostEvent>(&wake)) {
            ends = co_await turn->event(std::move(event->event));
        }
        if (ends) break;
    }
    // An abort has closed the queue already, so this may be the second close.
    events.close();
    // A lead read that finishes from now on is dropped.
    turn->lead_reads.close();
    // The turn is given away here and must not be touched afterwards.
    co_return co_await finish(std::move(turn));
}

} // namespace

// Handles one steer between two loop passes and answers true when the turn must end. Join and
// Withdraw each get a reply; Progress has none.
platform::async::Task<bool> Turn::steer(Steer steer, HostEventQueue& events) {
    // Progress skips the catch-up below, since it only changes the view and sends nothing to the
    // host.
    if (auto* progress = std::get_if<Progress>(&steer)) {
        co_await execute_progress(*this, std::move(*progress));
        co_return false;
    }
    // The wait picks its sources at random, so a steer can win over the idle
    // report the host sent before it: a turn the host has already ended takes
    // no more messages, and its host never gets them.
    if (co_await execute_catch_up(*this, events)) {
        refuse_steer(std::move(steer));
        co_return true;
    }
    if (auto* join = std::get_if<Join>(&steer)) {
        auto outcome = co_await execute_join(*this, std::move(join->request), events);
        // A caller that has gone drops the reply.
        (void)join->reply.send(std::move(outcome));
    } else if (auto* withdraw = std::get_if<Withdraw>(&steer)) {
        auto answer = co_await execute_withdraw(*this, std::move(withdraw->operation_id), events);
        (void)withdraw->reply.send(std::move(answer));
    }
    co_return false;
}

nlohmann::json open_request(const tovalo::runtime::SessionChatSettingsPair& selection, tovalo::runtime::ChatAccessMode mode,
                            const std::string& cwd, const std::string& native_session_id,
                            const nlohmann::json& app_capabilities, const std::string& instructions) {
    nlohmann::json open{{"method", "open"},
                        {"cwd", cwd},
                        {"sessionId", native_session_id},
                        {"model", selection.model},
                        {"permissionMode", execute_permission_mode(mode)},
                        {"appCapabilities", app_capabilities},
                        {"instructions", instructions}};
    // The "default" effort is expressed by leaving the key out, not by sending the word.
    if (selection.reasoning_effort != "default") open["effort"] = selection.reasoning_effort;
    return open;
}

// Prepares and sends the first message, then runs the turn to its outcome. The order is open,
// claim, send, then the Turn, and each step returns early on failure. `steers` is a reference held
// across the whole turn, so the caller must keep the receiver alive until this task has finished.
platform::async::Task<ChatSendOutcome> execute(chat::send::ChatSendRequest request,
                                               tovalo::runtime::SessionChatSettingsPair selection,
                                               tovalo::runtime::Session session, std::string native_session_id,
                                               std::shared_ptr<ActiveRun> run,
                                               runtime::process::ClaudeHostEvents events,
                                               platform::async::WatchReceiver<bool> abort,
                                               platform::async::Receiver<Steer>& steers,
                                               runtime::process::ClaudeHostOptions host_options, TurnTimings timings) {
    std::optional<std::string_view> mode_name;
    // The view points into the request, which is moved only much later, into the TurnStart.
    if (request.access_mode) mode_name = *request.access_mode;
    auto mode = tovalo::runtime::access_mode_from_optional_wire_name(mode_name);
    if (!mode) co_return std::unexpected(unadmitted(std::move(mode).error()));
    chat::runs::registry::record_chat_run_access(
        request.session_id, request.run_id,
        chat::runs::registry::ChatRunAccess{session.project_directory, std::string(tovalo::runtime::wire_name(*mode))});

    const nlohmann::json capabilities = co_await app_tools::capabilities(request.app, request.settings);
    const std::string instructions = session_rules::claude_instructions(execute_reply_style(request));
    auto open = open_request(selection, *mode, session.project_directory, native_session_id, capabilities,
                             instructions);

    auto host = run->host;
    // Made before the open request so that events the host sends while opening are already
    // received. It lives in this frame, and execute_loop works on it by reference until the turn
    // is over.
    HostEventQueue queue(events.receiver(), timings.event_backlog, host_options.runtime);
    auto opened = co_await queue.while_receiving(host->request(std::move(open)));
    if (!opened) co_return std::unexpected(unadmitted(opened.error().to_string()));

    // Opening can take a while, so a stop is looked for again here, in the signal and in the
    // registry. It is the last point where the run can leave with nothing claimed or sent.
    if (abort.borrow() || chat::runs::registry::is_aborted_run(request.run_id)) {
        co_return std::unexpected(unadmitted(std::string(kStoppedBeforeSending)));
    }

    auto claim = co_await joined::claim(request, native_session_id);
    if (auto* refused = std::get_if<chat::send::ChatSendError>(&claim)) co_return std::unexpected(std::move(*refused));
    // The opened host gets no message in this case; the completed event and the earlier result are
    // the whole answer.
    if (auto* earlier = std::get_if<joined::DeliveredEarlier>(&claim)) {
        co_return ending::delivered_by_earlier_run(request, std::move(earlier->result));
    }
    auto operation = std::get<joined::Claimed>(std::move(claim)).operation;

    // From here the host may have taken the line: every failure is uncertain.
    auto sent = co_await queue.while_receiving(host->request(execute_send_request(operation, joined::input_text(request))));
    if (!sent) co_return std::unexpected(uncertain(sent.error().to_string()));
    utils::seams::reached_step("agent.received");

    {
        // The block limits the lock to this one write, so it is not held while the turn runs.
        auto authority = co_await commands::project::sessions::chat_settings_authority_lock().lock();
        co_await commands::project::sessions::workspace::chat_settings::remembered::
            record_last_used_chat_settings_under_authority(
                request.app, authority, tovalo::runtime::SessionChatSettingsPair{selection.model, selection.reasoning_effort},
                db_utils::ChatSettingsScope::claude());
    }
    if (request.app) {
        chat::send::live::live_events::start::emit_send_started_event(*request.app, request.session_id, std::nullopt,
                                                                      request.run_id, request.operation_id);
    }
    co_await chat::sessions::titles::lifecycle::schedule_session_title_generation(
        request.app, request.session_id, request.user_text.value_or(request.prompt_text));
    // From here take_back accepts this run; before that it finds no message id and answers
    // NotApplicable. It has to be set before the operation is moved into the TurnStart.
    run->message_id.set(operation.native_message_id);

    // The request and the operation are moved here, so whatever needs them must come above this
    // line.
    TurnStart start{std::move(request), selection.reasoning_effort, session.project_directory, host, run,
                    native_session_id, std::move(operation), host_options, timings};
    auto made = co_await Turn::create(std::move(start));
    if (!made) co_return std::unexpected(std::move(made).error());
    // Takes over the abort receiver, which was last read directly before the claim; from now on
    // the loop learns of a stop through this signal.
    codex::turns::observations::stop_race::StopSignal stop(std::move(abort));
    co_return co_await execute_loop(std::move(*made), queue, stop, steers);
}

} // namespace tovalo::agents::claude::run::turn
