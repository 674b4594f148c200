/*
 * Delivers an interrupt to a running turn's reader over the turn's control channel and waits for
 * the reply on a oneshot. It reserves room, sends the control with the reply end inside, then
 * awaits the answer, turning each failure into its own text. With both bounds at 8 seconds, the
 * two waits can add up to 16.
 */
#include "agents/codex/turns/lifecycle/controls/interrupt.hpp"

#include "agents/codex/app_server/types/turn_requests.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovalo::agents::codex::turns::lifecycle::controls::interrupt {

namespace turn_requests = app_server::types::turn_requests;
using InterruptReply = std::expected<void, std::string>;

// The turn is taken by value, so its control sender survives the suspensions even if the registry
// entry is removed meanwhile.
platform::async::Task<std::expected<void, std::string>> interrupt_codex_app_server_turn(
    active_turns::ActiveCodexAppServerTurn turn, std::string session_id) {
    const auto not_accepting = [&] {
        return std::unexpected(fmt::format(fmt::runtime(kTurnNotAcceptingInterrupts), turn.turn_id, session_id));
    };
    // A record without a channel has no reader to ask.
    if (!turn.control) co_return not_accepting();

    auto [reply, answer] = platform::async::oneshot<InterruptReply>();
    auto room = co_await turn.control->reserve(kInterruptQueueBound);
    if (!room) {
        if (room.error() == active_turns::TurnControlSender::ReserveError::TimedOut) {
            co_return std::unexpected(fmt::format(fmt::runtime(kInterruptQueueTimedOut), kInterruptQueueBound.count()));
        }
        co_return not_accepting();
    }
    turn_requests::CodexAppServerTurnControl control{turn_requests::turn_control::Interrupt{std::move(reply)}};
    if (!room->send(std::move(control))) co_return not_accepting();

    // The result has three layers: no value means the time ran out, an empty inner value means the
    // reply end was dropped, and the innermost is the reader's own result.
    auto answered = co_await platform::async::timeout(kInterruptReplyBound, answer.receive());
    if (!answered) {
        co_return std::unexpected(fmt::format(fmt::runtime(kInterruptTimedOut), kInterruptReplyBound.count()));
    }
    if (!*answered) co_return std::unexpected(fmt::format(fmt::runtime(kTurnClosedBeforeInterrupt), turn.turn_id));
    co_return std::move(**answered);
}

} // namespace tovalo::agents::codex::turns::lifecycle::controls::interrupt
