// Opening the thread of a turn, starting the turn and re-joining a turn that
// runs on a thread. The turn start and the re-join hand their own commands to
// the actor, each with a fresh notification route for the turn.
#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/conversation/turns.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/app_server/options.hpp"
#include "agents/codex/app_server/requests/request_payloads.hpp"
#include "agents/codex/app_server/transport/process.hpp"
#include "agents/codex/app_server/types/turn_requests.hpp"
#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server {

using json = nlohmann::json;
using platform::async::Task;
using client::conversation::turns::CodexAppServerPreparedTurnStart;
using client::conversation::turns::CodexAppServerRejoinedTurn;
using client::conversation::turns::CodexAppServerTurnDispatch;
using client::conversation::turns::CodexAppServerTurnStartBoundary;
using types::turn_requests::CodexAppServerTurnRequest;

namespace {

constexpr std::string_view kTurnStartActorClosed = "Codex app-server actor is closed";

AppError turn_start_external(std::string detail) { return AppError::external_service_error(std::move(detail)); }

using CommandSender = platform::async::Sender<client::CodexAppServerCommand>;

// A slot in the actor's command queue within the queue wait; `queueing` names
// the waiting request in the timed-out text.
Task<Result<CommandSender::Permit>> reserve_turn_command(CommandSender& commands, std::string_view queueing) {
    // Reserving waits for room without giving up the command, so the caller builds and sends it
    // once the slot is certain.
    auto slot = co_await commands.reserve(std::chrono::duration_cast<platform::async::Duration>(kCommandQueueTimeout));
    if (slot) co_return std::move(*slot);
    // A full queue and a closed one are told apart here: a timeout names the waiting request, and
    // other failures are reported as a closed actor.
    if (slot.error() == CommandSender::ReserveError::TimedOut) {
        co_return Err(turn_start_external(
            fmt::format("Timed out {} after {} seconds", queueing, kCommandQueueTimeout.count())));
    }
    co_return Err(turn_start_external(std::string(kTurnStartActorClosed)));
}

// "threadId" as given and the resume options; no model, effort or access.
json thread_resume_params(const std::string& thread_id, bool exclude_turns, const CodexAppServerTurnRequest& request) {
    json params = json::object();
    params["threadId"] = thread_id;
    params["excludeTurns"] = exclude_turns;
    options::apply_thread_resume_options(params, request.options);
    return params;
}

// Turns the request into the params of a turn start. The options are applied last, so a member
// they set replaces one written here.
json turn_start_params(const std::string& thread_id, const CodexAppServerTurnRequest& request) {
    json params = json::object();
    params["threadId"] = thread_id;
    params["input"] = requests::request_payloads::request_input_items(request.text, request.input_items);
    // A blank message id is left out, and one with spaces around it is sent trimmed.
    if (request.client_user_message_id && !utils::text::is_blank(*request.client_user_message_id)) {
        params["clientUserMessageId"] = std::string(utils::text::trim(*request.client_user_message_id));
    }
    options::apply_turn_options(params, request.options);
    return params;
}

} // namespace

// Returns the id of a thread that is ready for a turn: a new one when the request names none or a
// blank one, otherwise the named thread after a resume.
Task<Result<std::string>> CodexAppServerClient::open_thread_for_turn(CodexAppServerTurnRequest request) {
    if (!request.thread_id || utils::text::is_blank(*request.thread_id)) {
        co_return co_await start_thread(std::move(request.options));
    }
    // Kept exactly as given, without trimming, because the same text is sent and then compared
    // with the id in the reply.
    const std::string expected = *request.thread_id;
    auto result = co_await this->request("thread/resume", thread_resume_params(expected, true, request));
    if (!result) co_return Err(std::move(result).error());
    auto resumed = requests::request_payloads::thread_id_from_response(*result, "thread/resume");
    if (!resumed) co_return Err(std::move(resumed).error());
    // A turn must not start on another thread than the one requested, so a differing id is an
    // error even though the resume itself succeeded.
    if (*resumed != expected) {
        co_return Err(turn_start_external(
            fmt::format("thread/resume returned thread '{}' for expected thread '{}'", *resumed, expected)));
    }
    co_return std::move(*resumed);
}

// Gets everything for a turn start ready without sending the command. The result owns the command,
// the reserved queue slot and the receiving ends of both channels, so a full or closed queue shows
// up here, before anything has been handed to the actor.
Task<Result<CodexAppServerPreparedTurnStart>> CodexAppServerClient::prepare_turn_start(
    std::string thread_id, CodexAppServerTurnRequest request, std::optional<CodexAppServerTurnStartBoundary> boundary) {
    // Built before thread_id is moved into the command below.
    json params = turn_start_params(thread_id, request);
    const std::uint64_t request_id = transport::process::next_request_id();
    auto slot = co_await reserve_turn_command(shared_->commands, "reserving codex app-server turn/start");
    if (!slot) co_return Err(std::move(slot).error());
    // The sending end goes to the actor inside the command and the receiving end stays with the
    // prepared start. Creating the pair first gives the turn's notifications a destination before
    // the app-server hears of the turn.
    auto [route, notifications] = platform::async::channel<types::notifications::CodexAppServerNotification>(
        notification_routing::delivery::kTurnNotificationCapacity);
    auto [reply, answer] = platform::async::oneshot<Result<client::CodexAppServerTurnStart>>();
    client::StartTurn command{std::move(thread_id), std::move(params), std::move(route), request_id, std::move(reply)};
    co_return CodexAppServerPreparedTurnStart(std::move(command), std::move(*slot), shared_->turn_start_gate,
                                              shared_->commands, std::move(notifications), std::move(answer),
                                              std::move(boundary));
}

// Prepares and dispatches in one go. A failed preparation is marked BeforeHandOver, which tells
// the caller that the actor never received this start; results after that point come from
// dispatch.
Task<CodexAppServerTurnDispatch> CodexAppServerClient::prepare_turn_start_for_thread_with_boundary(
    std::string thread_id, CodexAppServerTurnRequest request, std::optional<CodexAppServerTurnStartBoundary> boundary) {
    auto prepared = co_await prepare_turn_start(std::move(thread_id), std::move(request), std::move(boundary));
    if (!prepared) {
        co_return std::unexpected(client::conversation::turns::CodexAppServerTurnDispatchFailure{
            client::conversation::turns::TurnDispatchStage::BeforeHandOver, std::move(prepared).error()});
    }
    co_return co_await CodexAppServerPreparedTurnStart::dispatch(std::move(*prepared));
}

// The same path without a boundary.
Task<CodexAppServerTurnDispatch> CodexAppServerClient::start_turn_for_thread(std::string thread_id,
                                                                             CodexAppServerTurnRequest request) {
    co_return co_await prepare_turn_start_for_thread_with_boundary(std::move(thread_id), std::move(request),
                                                                   std::nullopt);
}

// Re-joins a turn through the actor and returns it with a fresh notification receiver. An empty
// optional means the actor answered that there is no turn to join, which is not an error. The
// expected and the oldest allowed turn id are passed on in the command; the choice is not made
// here.
Task<Result<std::optional<CodexAppServerRejoinedTurn>>> CodexAppServerClient::resume_thread_turn_with_selection(
    std::string thread_id, std::optional<std::string> expected_turn_id, CodexAppServerTurnRequest request,
    std::optional<std::string> not_before_turn_id) {
    // Turns are not excluded, unlike in open_thread_for_turn, because here a turn is what the
    // caller wants back.
    json params = thread_resume_params(thread_id, false, request);
    const std::uint64_t request_id = transport::process::next_request_id();
    auto [route, notifications] = platform::async::channel<types::notifications::CodexAppServerNotification>(
        notification_routing::delivery::kTurnNotificationCapacity);
    auto [reply, answer] = platform::async::oneshot<Result<std::optional<json>>>();

    auto slot = co_await reserve_turn_command(shared_->commands, "queueing codex app-server thread/resume");
    if (!slot) co_return Err(std::move(slot).error());
    client::ResumeTurn command{std::move(thread_id), std::move(expected_turn_id), std::move(params), std::move(route),
                               request_id, std::move(reply), std::move(not_before_turn_id)};
    // A reserved slot does not guarantee delivery: the actor can close between the reservation and
    // the send.
    if (!slot->send(std::move(command))) co_return Err(turn_start_external(std::string(kTurnStartActorClosed)));

    using client::conversation::turns::kTurnReplyWait;
    using client::conversation::turns::kTurnRequestLimit;
    // The answer is nested and is unwrapped from the outside in: first the timeout, then a reply
    // channel closed without an answer, then the error of the request, and last the optional turn.
    auto answered = co_await platform::async::timeout(
        std::chrono::duration_cast<platform::async::Duration>(kTurnReplyWait), answer.receive());
    if (!answered) {
        co_return Err(turn_start_external(
            fmt::format("codex app-server thread/resume timed out after {} seconds", kTurnRequestLimit.count())));
    }
    if (!*answered) co_return Err(turn_start_external("codex app-server thread/resume response channel closed"));
    auto resumed = std::move(**answered);
    if (!resumed) co_return Err(std::move(resumed).error());
    if (!*resumed) co_return std::optional<CodexAppServerRejoinedTurn>();
    const std::string* turn_id = json_members::string_member(**resumed, "id");
    if (!turn_id) co_return Err(turn_start_external("thread/resume returned running turn without id"));
    // Copied before the turn is moved into the result, since turn_id points into that same JSON
    // value.
    std::string id = *turn_id;
    co_return std::optional<CodexAppServerRejoinedTurn>(
        CodexAppServerRejoinedTurn{std::move(id), std::move(**resumed), std::move(notifications)});
}

} // namespace tovalo::agents::codex::app_server
