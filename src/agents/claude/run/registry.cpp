/*
 * Reaches a live run from outside its task: each lookup takes the shared record from RUNS, and the
 * run is then addressed through the record's steer queue, its abort signal and its ended signal.
 * The table is keyed by app session, so functions that are given a run id compare it too, since
 * the entry may by then belong to another run. The refusal functions work from the run's side and
 * answer what is left in the queue, which releases the senders waiting for a reply.
 */
#include "agents/claude/run/registry.hpp"

#include "agents/claude/run/runs.hpp"
#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/process.hpp"
#include "runtime/session.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::agents::claude::run {

chat::send::ChatSendError unadmitted(std::string cause) { return chat::send::ChatSendError::unadmitted(std::move(cause)); }
chat::send::ChatSendError uncertain(std::string cause) { return chat::send::ChatSendError::uncertain(std::move(cause)); }

namespace {

// Gives the deferred kind of error, for refusals whose text says that the message stays queued.
// Once the queue has taken a message, steer_live_run no longer uses it for a missing reply.
chat::send::ChatSendError registry_refusal(std::string_view text) { return chat::send::ChatSendError::deferred(std::string(text)); }

// Built outside the awaited expression: an aggregate temporary inside one is
// mishandled by some compilers in a coroutine frame.
Steer registry_join(chat::send::ChatSendRequest request, platform::async::OneshotSender<chat::send::ChatSendOutcome> reply) {
    return Steer{Join{std::move(request), std::move(reply)}};
}

} // namespace

void refuse_steer(Steer steer) {
    if (auto* join = std::get_if<Join>(&steer)) {
        join->reply.send(std::unexpected(registry_refusal(kNoActiveTurnToSteer)));
    } else if (auto* withdraw = std::get_if<Withdraw>(&steer)) {
        withdraw->reply.send(std::unexpected(std::string(kClaudeRunEnded)));
    }
}

void refuse_waiting_steers(platform::async::Receiver<Steer>& steers) {
    // Closing comes before draining. With the queue still open, a steer could arrive after the
    // last try_recv and get no answer here.
    steers.close();
    while (auto waiting = steers.try_recv()) refuse_steer(std::move(*waiting));
}

platform::async::Task<chat::send::ChatSendOutcome> steer_live_run(chat::send::ChatSendRequest request) {
    auto live = RUNS().find(request.session_id);
    if (!live) co_return std::unexpected(registry_refusal(kNoActiveTurnToSteer));
    if (live->run_id != request.run_id) co_return std::unexpected(registry_refusal(kSteeredTurnChanged));
    // Only the sender is copied and the record is let go before the first await, so a caller
    // waiting on the queue does not keep the run's record and its host pointer alive.
    auto sender = live->steers;
    live.reset();
    auto slot = platform::async::oneshot<chat::send::ChatSendOutcome>();
    auto& answer = slot.second;
    Steer message = registry_join(std::move(request), std::move(slot.first));
    auto sent = co_await sender.send(std::move(message));
    // The queue closed before it took the message, so Claude cannot have seen it and deferring is
    // correct.
    if (!sent) co_return std::unexpected(registry_refusal(kNoActiveTurnToSteer));
    auto replied = co_await answer.receive();
    // The reply end was dropped unanswered after the queue had taken the message. Nothing here
    // tells whether Claude got it, so the error is uncertain; a deferral could deliver it twice.
    if (!replied) co_return std::unexpected(uncertain(std::string(kRunStoppedWhileTaking)));
    co_return std::move(*replied);
}

platform::async::Task<std::optional<std::expected<bool, std::string>>> cancel(std::string app_session_id,
                                                                              std::string run_id) {
    using Answer = std::optional<std::expected<bool, std::string>>;
    auto live = RUNS().find(app_session_id);
    if (!live) co_return Answer{};
    if (live->run_id != run_id) co_return Answer{false};
    live->abort.send(true);
    auto ended = live->ended.clone();
    for (;;) {
        // The value is read before waiting, so a run that has already ended is answered at once.
        if (ended.borrow_and_update()) co_return Answer{true};
        auto changed = co_await ended.changed();
        // Waiting fails when the sending end is gone. For example, run_owned returns without
        // sending true when its host could not be stopped; the loop then breaks and the stop is
        // tried again below.
        if (!changed) break;
    }
    // The last change may have been the true value itself.
    if (ended.borrow()) co_return Answer{true};
    // The run's task went without its clean-up: stop its host here.
    if (live->host) {
        auto stopped = co_await live->host->shutdown();
        // The entry stays in RUNS after a failed stop, so a later cancel can find the run and try
        // again.
        if (!stopped) co_return Answer{std::unexpected(stopped.error().to_string())};
    }
    chat::runs::registry::finish_chat_run(app_session_id, run_id);
    // The run id is compared again because the awaits above leave time for another run to take the
    // session's entry.
    RUNS().erase_run(app_session_id, run_id);
    co_return Answer{true};
}

platform::async::Task<void> publish_worker_progress(std::string app_session_id, std::string run_id,
                                                    std::string tool_call_id, nlohmann::json progress) {
    auto live = RUNS().find(app_session_id);
    if (!live || live->run_id != run_id) co_return;
    auto sender = live->steers;
    live.reset();
    Steer message{Progress{std::move(tool_call_id), std::move(progress)}};
    (void)co_await sender.send(std::move(message));
}

std::optional<ClaudeActiveTurn> active_turn(std::string_view app_session_id) {
    const auto live = RUNS().find(std::string(app_session_id));
    if (!live) return std::nullopt;
    auto message_id = live->message_id.get();
    if (!message_id) return std::nullopt;
    // The native session id serves as the thread id and the message id as the turn id;
    // live_send_result_has_active_turn compares results against this mapping.
    return ClaudeActiveTurn{live->run_id, live->native_session_id, std::move(*message_id)};
}

std::optional<ClaudeRunSettings> run_settings(std::string_view app_session_id, std::string_view run_id) {
    const auto live = RUNS().find(std::string(app_session_id));
    if (!live || live->run_id != run_id) return std::nullopt;
    std::optional<std::string> effort;
    if (live->effort != "default") effort = live->effort;
    return ClaudeRunSettings{live->account_id, live->model, std::move(effort)};
}

bool account_in_use(std::string_view account_id) {
    return RUNS().any([&](const ActiveRun& live) { return live.account_id == account_id; });
}

bool live_run_vetoes_reclaim(std::string_view app_session_id, std::string_view run_id) {
    const auto live = RUNS().find(std::string(app_session_id));
    return live && live->run_id == run_id && live->host && live->host->is_alive();
}

bool live_send_result_has_active_turn(std::string_view app_session_id, const chat::contracts::ChatSendResult& result) {
    if (result.status != chat::contracts::ChatSendStatus::Sending || !result.turn_id) return false;
    const auto turn = active_turn(app_session_id);
    if (!turn || turn->turn_id != *result.turn_id) return false;
    // With a live turn of thread t1 and turn m1, a sending result with m1 and no thread gives
    // true, m1 with t2 gives false, and m2 gives false whatever its thread.
    return !result.thread_id || *result.thread_id == turn->thread_id;
}

platform::async::Task<Result<ClaudeRunSettings>> session_worker_settings(std::shared_ptr<platform::shell::AppHandle> app,
                                                                         tovalo::runtime::Session session) {
    auto pair = session.chat_settings.canonical_pair();
    if (!pair) co_return Err(AppError::validation_error(std::move(pair).error()));
    // The pair has two layers: the outer one carries an error text, the inner one is empty when no
    // model was selected. Both are settled before the account lookup.
    if (!*pair) co_return Err(AppError::validation_error(std::string(kNoClaudeModelSelection)));
    auto home = co_await runtime::accounts::active(std::move(app));
    if (!home) co_return Err(std::move(home).error());
    std::optional<std::string> effort;
    if ((*pair)->reasoning_effort != "default") effort = (*pair)->reasoning_effort;
    co_return ClaudeRunSettings{home->account_id(), std::move((*pair)->model), std::move(effort)};
}

} // namespace tovalo::agents::claude::run
