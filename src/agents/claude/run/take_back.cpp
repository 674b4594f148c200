#include "agents/claude/run/take_back.hpp"

#include "agents/claude/run/runs.hpp"
#include "agents/claude/run/steer.hpp"
#include "platform/async/runtime.hpp"

#include <utility>

namespace tovalo::agents::claude::run {

namespace {

Steer make_take_back(std::string operation_id, platform::async::OneshotSender<std::expected<bool, std::string>> reply) {
    return Steer{Withdraw{std::move(operation_id), std::move(reply)}};
}

} // namespace

platform::async::Task<TakeBackOutcome> take_back(std::string app_session_id, std::string turn_id,
                                                 std::string operation_id) {
    auto run = RUNS().find(app_session_id);
    if (!run) co_return TakeBackOutcome::NotApplicable;
    const auto message_id = run->message_id.get();
    if (!message_id || *message_id != turn_id) co_return TakeBackOutcome::NotApplicable;
    // No structured binding: g++ 12 mishandles one in a coroutine frame.
    auto reply_channel = platform::async::oneshot<std::expected<bool, std::string>>();
    auto& answer = reply_channel.second;
    // A copy of the sender: the run's own entry in RUNS may go meanwhile.
    auto sender = run->steers;
    run.reset();
    // Built before the await: g++ 12 mishandles an aggregate temporary inside
    // the awaited expression.
    Steer message = make_take_back(std::move(operation_id), std::move(reply_channel.first));
    auto sent = co_await sender.send(std::move(message));
    if (!sent) co_return TakeBackOutcome::NotApplicable;
    auto answered = co_await answer.receive();
    // Closed (the run ended unanswered) or an error text.
    if (!answered || !*answered) co_return TakeBackOutcome::Unconfirmed;
    if (**answered) co_return TakeBackOutcome::Withdrawn;
    co_return TakeBackOutcome::NotPending;
}

} // namespace tovalo::agents::claude::run
