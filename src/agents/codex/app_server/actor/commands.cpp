/*
 * Carries out one client command at a time, either through the approval router or by writing a
 * message to the child. A request that expects an answer is written first and filed in
 * `ctx_.pending` under its id only if the write succeeded; the response handler later finds it
 * there and sends the reply. The reply is thus used once, here on a failed write or there with the
 * result. Commands that give up a turn decline its approvals before dropping its route.
 */
#include "agents/codex/app_server/actor/commands.hpp"

#include "platform/async/runtime.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::app_server::actor::commands {

using json = nlohmann::json;
using platform::async::Task;

namespace {

// Applies to starting and resuming a turn and counts from the end of the write; value requests
// bring their own timeout.
constexpr std::chrono::seconds kTurnRequestTimeout{30};

// The child repeats `id` in its response, and that number is what finds the pending request again.
json turn_message(std::uint64_t id, std::string_view method, json params) {
    json message = json::object();
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    return message;
}

} // namespace

// The command is taken by value so that the handlers can move its reader, reply and params out. At
// most one of the tests matches, so their order does not matter.
Task<Result<void>> AppServerCommandHandler::handle(client::CodexAppServerCommand command) {
    if (auto* abandon = std::get_if<client::AbandonTurn>(&command)) co_return co_await abandon_turn(std::move(*abandon));
    if (auto* forget = std::get_if<client::ForgetTurnRoute>(&command)) {
        co_return co_await forget_turn_route(std::move(*forget));
    }
    if (auto* request = std::get_if<client::Request>(&command)) co_return co_await queue_value_request(std::move(*request));
    if (auto* claim = std::get_if<client::ClaimApproval>(&command)) {
        // A claim changes only the table and writes nothing, so it is answered at once without
        // suspending.
        claim->reply.send(ctx_.approvals.claim_request(claim->request));
        co_return Result<void>{};
    }
    // The outcome goes into the reply, error included, and the actor loop sees success; a failed
    // decline is the sender's concern, not the loop's. Resolving an approval works the same way.
    if (auto* decline = std::get_if<client::DeclineApprovals>(&command)) {
        auto declined = co_await ctx_.approvals.decline_exact_requests(std::move(decline->requests), ctx_.writer);
        decline->reply.send(std::move(declined));
        co_return Result<void>{};
    }
    if (auto* resolve = std::get_if<client::ResolveApproval>(&command)) {
        auto resolved = co_await ctx_.approvals.resolve(std::move(resolve->resolution), ctx_.writer);
        resolve->reply.send(std::move(resolved));
        co_return Result<void>{};
    }
    if (auto* resume = std::get_if<client::ResumeTurn>(&command)) co_return co_await resume_turn(std::move(*resume));
    if (auto* start = std::get_if<client::StartTurn>(&command)) co_return co_await start_turn(std::move(*start));
    co_return Err(AppError::internal_error("the actor loop handles shutdown itself"));
}

// Declining comes before erasing the route, because the resolved events travel over that route to
// the turn's reader. Nothing is filed under `request_id`, so nobody waits for the response to the
// interrupt.
Task<Result<void>> AppServerCommandHandler::abandon_turn(client::AbandonTurn command) {
    auto declined = co_await ctx_.approvals.decline_turn(command.thread_id, command.turn_id, ctx_.writer);
    ctx_.routes.erase(types::notifications::TurnRouteKey{command.thread_id, command.turn_id});
    json params = {{"threadId", command.thread_id}, {"turnId", command.turn_id}};
    // Sent even when a decline failed, so the turn is still interrupted. If both fail, the error
    // of this write is the one returned.
    auto written = co_await write_to_app_server(ctx_, turn_message(command.request_id, "turn/interrupt", std::move(params)));
    if (!written) co_return written;
    co_return declined;
}

// The same clean-up as for an abandoned turn but without the interrupt: the child is not told, and
// the turn may go on without a reader.
Task<Result<void>> AppServerCommandHandler::forget_turn_route(client::ForgetTurnRoute command) {
    auto declined = co_await ctx_.approvals.decline_turn(command.thread_id, command.turn_id, ctx_.writer);
    ctx_.routes.erase(types::notifications::TurnRouteKey{command.thread_id, command.turn_id});
    co_return declined;
}

Task<Result<void>> AppServerCommandHandler::queue_value_request(client::Request command) {
    auto& threads = *ctx_.publishers.thread_settings;
    auto& turns = *ctx_.publishers.turn_settings;
    // The settings epoch is fixed before the write suspends. It travels in the pending entry and
    // is handed to `apply_thread_settings_response` together with the answer.
    const auto prepared =
        settings::prepare_value_request_settings_authority(command.method, command.params, ctx_.clock, threads, turns);
    // Writing before filing loses no response: the actor handles a command between two messages of
    // the child, so the answer is not looked at until the entry below exists.
    auto written = co_await write_to_app_server(
        ctx_, transport::process::client_request_message(command.request_id, command.method, command.params));
    if (!written) {
        // Taken once as text because the failure is reported twice, to the sender and to the
        // actor. No entry is filed, so nothing else would end the sender's wait.
        const std::string text = written.error().to_string();
        command.reply.send(Err(AppError::external_service_error(text)));
        co_return Err(AppError::external_service_error(text));
    }
    // The deadline counts from after the write: with a timeout of 10 s and a write that took 2 s,
    // it falls 12 s after the command was begun.
    pending::PendingAppServerRequest entry{command.method, prepared.thread_id,
                                           pending::ValueReply{std::move(command.reply)},
                                           ctx_.now() + command.timeout, prepared.epoch};
    // A request filed again under the same id replaces the first; its caller's
    // wait ends unanswered.
    ctx_.pending.insert_or_assign(command.request_id, std::move(entry));
    co_return Result<void>{};
}

// The thread's epoch is taken and its settings are suspended before the write, so values cached
// earlier do not pass for current while the child works on the resume.
Task<Result<void>> AppServerCommandHandler::resume_turn(client::ResumeTurn command) {
    const std::uint64_t epoch = ctx_.clock.thread_event(command.thread_id);
    settings::suspend_thread_settings_for_resume(*ctx_.publishers.thread_settings, *ctx_.publishers.turn_settings,
                                                 command.thread_id, command.expected_turn_id);
    auto written =
        co_await write_to_app_server(ctx_, turn_message(command.request_id, "thread/resume", std::move(command.params)));
    if (!written) {
        // The epoch and the suspension stay: the thread's settings are unknown now.
        command.reply.send(Err(AppError::external_service_error(written.error().to_string())));
        co_return written;
    }
    // No settings thread is given here; the response handler takes it from the `ResumeReply`. The
    // reader waits in the entry as well, since a route is registered only if the response shows a
    // running turn.
    pending::PendingAppServerRequest entry{
        "thread/resume", std::nullopt,
        pending::ResumeReply{command.thread_id, command.expected_turn_id, std::move(command.reader),
                             std::move(command.reply), command.not_before_turn_id},
        ctx_.now() + kTurnRequestTimeout, epoch};
    ctx_.pending.insert_or_assign(command.request_id, std::move(entry));
    co_return Result<void>{};
}

// The turn has no id until the child answers, so no route can be registered yet and the reader
// waits in the pending entry. Notifications buffered before the response are replayed once the
// route exists. Unlike a resume, this suspends no settings and takes the clock's current epoch
// after the write.
Task<Result<void>> AppServerCommandHandler::start_turn(client::StartTurn command) {
    auto written =
        co_await write_to_app_server(ctx_, turn_message(command.request_id, "turn/start", std::move(command.params)));
    if (!written) {
        command.reply.send(Err(AppError::external_service_error(written.error().to_string())));
        co_return written;
    }
    pending::PendingAppServerRequest entry{
        "turn/start", std::nullopt,
        pending::TurnStartReply{command.thread_id, std::move(command.reader), std::move(command.reply)},
        ctx_.now() + kTurnRequestTimeout, ctx_.clock.epoch()};
    ctx_.pending.insert_or_assign(command.request_id, std::move(entry));
    co_return Result<void>{};
}

} // namespace tovalo::agents::codex::app_server::actor::commands
