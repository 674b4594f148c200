/*
 * Carries one prepared turn start from the caller to the actor and brings back either the started
 * turn or a failure tagged with how far the start got. The dispatch runs the caller's boundary
 * step, checks the gate and the queue under the gate's lock, sends the command through the
 * reserved slot and then waits for the reply. The stage in a failure tells the caller whether the
 * app-server can have seen the request.
 */
#include "agents/codex/app_server/client/conversation/turns.hpp"

#include "platform/async/runtime.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::app_server::client::conversation::turns {

using platform::async::Task;

namespace {

constexpr std::string_view kPreparedStartActorClosed = "Codex app-server actor is closed";

CodexAppServerTurnDispatchFailure before_hand_over(AppError error) {
    return {TurnDispatchStage::BeforeHandOver, std::move(error)};
}

CodexAppServerTurnDispatchFailure after_hand_over(AppError error) {
    return {TurnDispatchStage::AfterHandOver, std::move(error)};
}

} // namespace

CodexAppServerPreparedTurnStart::CodexAppServerPreparedTurnStart(
    StartTurn command, Permit slot, std::shared_ptr<TurnStartGate> gate,
    platform::async::Sender<CodexAppServerCommand> commands, NotificationReceiver notifications,
    platform::async::OneshotReceiver<Result<CodexAppServerTurnStart>> reply,
    std::optional<CodexAppServerTurnStartBoundary> boundary)
    : command_(std::move(command)),
      slot_(std::move(slot)),
      gate_(std::move(gate)),
      commands_(std::move(commands)),
      notifications_(std::move(notifications)),
      reply_(std::move(reply)),
      boundary_(std::move(boundary)) {}

Task<CodexAppServerTurnDispatch> CodexAppServerPreparedTurnStart::dispatch(CodexAppServerPreparedTurnStart prepared) {
    // Every failure closes the route, so that the actor stops routing to it;
    // `prepared` going out of scope gives the slot back.
    auto fail = [&prepared](CodexAppServerTurnDispatchFailure failure) {
        prepared.notifications_.close();
        return std::unexpected(std::move(failure));
    };
    // The boundary runs before the gate check because it can take time: a gate that closes
    // meanwhile is still noticed below. Its failure text becomes an internal error of the stage
    // before hand-over.
    if (prepared.boundary_) {
        auto crossed = co_await std::move(*prepared.boundary_);
        prepared.boundary_.reset();
        if (!crossed) co_return fail(before_hand_over(AppError::internal_error(std::move(crossed).error())));
    }
    {
        // Held from the check through the hand-over, so that once the gate is
        // closed no start can still reach the actor; the reserved slot makes
        // the hand-over immediate.
        std::lock_guard lock(prepared.gate_->mutex);
        // Nothing in this block may co_await: a std::mutex must be unlocked by the thread that
        // locked it, and a resumed coroutine can be on another one.
        if (!prepared.gate_->open) {
            co_return fail(before_hand_over(
                AppError::external_service_error("Codex app-server is retiring and cannot admit a new turn")));
        }
        if (prepared.commands_.is_closed()) {
            co_return fail(before_hand_over(AppError::external_service_error(std::string(kPreparedStartActorClosed))));
        }
        if (!prepared.slot_.send(std::move(prepared.command_))) {
            co_return fail(before_hand_over(AppError::external_service_error(std::string(kPreparedStartActorClosed))));
        }
    }
    auto answered = co_await platform::async::timeout(
        std::chrono::duration_cast<platform::async::Duration>(kTurnReplyWait), prepared.reply_.receive());
    if (!answered) {
        co_return fail(after_hand_over(AppError::external_service_error(
            fmt::format("codex app-server turn/start timed out after {} seconds", kTurnRequestLimit.count()))));
    }
    if (!*answered) {
        co_return fail(after_hand_over(AppError::external_service_error("codex app-server turn/start response channel closed")));
    }
    // Three layers are open by now: the timeout, the one-shot channel and the actor's own Result,
    // whose error is passed on unchanged.
    auto reply = std::move(**answered);
    if (!reply) co_return fail(after_hand_over(std::move(reply).error()));
    // Only success leaves the route open; its receiving end moves to the caller with the turn.
    co_return CodexAppServerStartedTurn{std::move(*reply), std::move(prepared.notifications_)};
}

} // namespace tovalo::agents::codex::app_server::client::conversation::turns
