/*
 * Clears a session's running turn out of the way of a replacement. The active run is cancelled by
 * its id, then polled until both the registry and the agent side have let go of it, and the answer
 * is success, a deferral or the cancellation's failure. The two-argument function does this work;
 * the three-argument one picks an interrupter from the application state, and the program's own
 * interrupter leads back to the first.
 */
#include "chat/entrypoints/send/outbox_start_interrupt.hpp"

#include "agents/dispatch/send/active_turn.hpp"
#include "chat/runs/cancellation/abort.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::chat::entrypoints::send {

namespace {

using chat::send::ChatSendError;
using Interrupted = std::expected<void, ChatSendError>;

// The run counts as present while either side still names it, since the registry and the agent
// side can let go at different moments.
bool interrupted_run_present(std::string_view session_id, std::string_view run_id) {
    if (runs::registry::active_chat_run_id(session_id) == run_id) return true;
    const auto turn = agents::dispatch::send::active_agent_turn(session_id);
    if (turn && turn->run_id == run_id) return true;
    // A cancellation still under way makes the scope's run indeterminate.
    return runs::registry::pending_outbox_run_cancellations(session_id) > 0;
}

platform::async::Task<Interrupted> wait_for_interrupted_turn_to_settle(std::string session_id, std::string run_id) {
    auto clock = co_await platform::async::current_clock();
    const auto started = clock->monotonic_now();
    for (;;) {
        // Tested before the time limit, so a run that vanished during the last sleep is still
        // reported as gone.
        if (!interrupted_run_present(session_id, run_id)) {
            // The old run is gone, but the session must also be idle. If r1 was interrupted and r2
            // is now active on either side, the replacement is deferred.
            if (!runs::registry::active_chat_run_id(session_id) && !agents::dispatch::send::active_agent_turn(session_id)) {
                co_return Interrupted{};
            }
            co_return std::unexpected(ChatSendError::deferred(std::string(kNewerTurnBecameActive)));
        }
        // The cast drops fractions: at 9.9 s the value is 9 and the wait goes on, at 10.0 s it is
        // 10 and the wait ends.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock->monotonic_now() - started).count();
        if (elapsed > kInterruptSettleLastWholeSecond) {
            co_return std::unexpected(ChatSendError::deferred(std::string(kPreviousTurnStillSettling)));
        }
        co_await platform::async::sleep(kInterruptSettlePoll);
    }
}

} // namespace

OutboxStartInterrupter::~OutboxStartInterrupter() = default;

platform::async::Task<Interrupted> interrupt_active_turn_before_outbox_start(std::shared_ptr<platform::shell::AppHandle> app,
                                                                             std::string session_id) {
    auto run_id = runs::registry::active_chat_run_id(session_id);
    // With no run in the registry there is nothing to cancel, and success is answered without
    // entering the wait.
    if (!run_id) co_return Interrupted{};
    auto cancelled = co_await runs::cancellation::abort_chat_run_target_status(
        std::move(app), runs::cancellation::ChatRunTarget{session_id, *run_id});
    // A cancellation still settling after its own bound goes on to the wait.
    if (!cancelled) co_return std::unexpected(ChatSendError::unadmitted(std::move(cancelled).error()));
    auto settled = co_await wait_for_interrupted_turn_to_settle(std::move(session_id), std::move(*run_id));
    co_return settled;
}

platform::async::Task<Result<InterruptOutcome>> ProgramOutboxStartInterrupter::interrupt_active_turn_before_outbox_start(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, const runs::registry::OutboxStartCancelGuard&) {
    // The qualifier is needed because the member of the same name hides the free functions. The
    // guard stays unnamed: the caller holds it, and the work does not use it.
    auto interrupted = co_await send::interrupt_active_turn_before_outbox_start(std::move(app), std::move(session_id));
    if (interrupted) co_return InterruptOutcome{};
    auto error = std::move(interrupted).error();
    // Each refusal becomes an outcome value, not an error of the Result. Whatever is not Deferred
    // counts as Failed.
    const auto kind = error.kind == ChatSendError::Kind::Deferred ? InterruptOutcome::Kind::Deferred
                                                                   : InterruptOutcome::Kind::Failed;
    co_return InterruptOutcome{kind, std::move(error.message)};
}

platform::async::Task<Result<InterruptOutcome>> interrupt_active_turn_before_outbox_start(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    const runs::registry::OutboxStartCancelGuard& guard) {
    // Looked up before `app` is moved into the call below; the local pointer keeps the interrupter
    // alive while its task is awaited.
    std::shared_ptr<OutboxStartInterrupter> interrupter = app->try_state<OutboxStartInterrupter>();
    if (!interrupter) interrupter = std::make_shared<ProgramOutboxStartInterrupter>();
    auto outcome = co_await interrupter->interrupt_active_turn_before_outbox_start(std::move(app),
                                                                                 std::move(session_id), guard);
    co_return outcome;
}

} // namespace tovalo::chat::entrypoints::send
