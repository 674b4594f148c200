/*
 * Stops a Codex chat run in a fixed order: find its tracked turn, pause the goal, stop the turn,
 * then settle the chat run's record. A run without a tracked turn is polled until one appears, the
 * run ends, its abort mark disappears or the time limit passes. Failures travel as text in the
 * expected result, and both the wait and the goal pause can end the cancellation early. The same
 * active-turn lookup also tells whether a stored send result still names a live turn.
 */
#include "agents/codex/runs/cancellation.hpp"

#include "agents/codex/session/thread_controls.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/lifecycle/controls/interrupt.hpp"
#include "agents/codex/turns/lifecycle/recovery/cancellation.hpp"
#include "chat/entrypoints/abort/abort.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace tovalo::agents::codex::runs::cancellation {

namespace {

using platform::async::Task;
using turns::lifecycle::active_turns::ActiveCodexAppServerTurn;
using Outcome = std::expected<bool, std::string>;
using Registry = std::shared_ptr<app_server::registry::CodexAppServerRegistry>;
namespace chat_runs = chat::runs::registry;

// The session's active turn may belong to another run, so the run id is compared before the turn
// is handed out for stopping.
std::optional<ActiveCodexAppServerTurn> tracked_turn_of(std::string_view session_id, std::string_view run_id) {
    auto turn = turns::lifecycle::active_turns::active_codex_app_server_turn(session_id);
    if (!turn || turn->run_id != run_id) return std::nullopt;
    return turn;
}

// What the startup wait ends with: the run's turn once it is tracked, or the
// answer of the whole cancellation.
struct StartupWait {
    std::optional<ActiveCodexAppServerTurn> turn;
    // Read only when turn is empty. The default of true stands for a run that is no longer the
    // session's active one, which counts as a successful cancellation.
    Outcome answer = true;
};

Task<StartupWait> wait_for_started_turn(std::string session_id, std::string run_id) {
    LOG_WARN(kCancellationLogTarget,
             "Active Codex run '{}' for session '{}' is not attached to a tracked app-server turn; waiting for startup "
             "cancellation acknowledgement",
             run_id, session_id);
    // The wait is activity: the run must not look stale while it is held.
    chat_runs::refresh_aborted_chat_run(session_id, run_id, chat_runs::chat_run_clock_ms());
    const auto clock = co_await platform::async::current_clock();
    // Measured on the monotonic clock, so a change of the wall-clock time neither shortens nor
    // extends the wait.
    const auto started = clock->monotonic_now();
    for (;;) {
        // The order of the checks matters. A run that has left the session is a success even if
        // its mark is gone too, and a missing mark ends the wait before any turn is looked up, so
        // a turn appearing after that is not interrupted.
        if (chat_runs::active_chat_run_id(session_id) != run_id) co_return StartupWait{};
        // The start-up acted on the mark and removed it, but the run goes on.
        if (!chat_runs::is_aborted_run(run_id)) {
            co_return StartupWait{std::nullopt, std::unexpected(fmt::format(fmt::runtime(kStartupMarkConsumed), run_id))};
        }
        if (auto turn = tracked_turn_of(session_id, run_id)) co_return StartupWait{std::move(turn), true};
        // The cast drops fractions of a second: 44.9 seconds counts as 44 and polling goes on, and
        // the bound is met once 45 full seconds have passed. It is tested after the turn lookup,
        // so a turn found on the last pass is still used.
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock->monotonic_now() - started);
        if (waited >= kStartupAcknowledgementBound) {
            co_return StartupWait{std::nullopt,
                                  std::unexpected(fmt::format(fmt::runtime(kStartupNotAcknowledged), run_id,
                                                              kStartupAcknowledgementBound.count()))};
        }
        co_await platform::async::sleep(kStartupPollInterval);
    }
}

// The turn interrupted through its reader, or abandoned on the app-server when
// that fails; the text of what could not be done.
Task<std::expected<void, std::string>> stop_turn(Registry registry, std::string session_id,
                                                 ActiveCodexAppServerTurn turn) {
    // The turn is not moved here, because its runtime, thread id and turn id are still needed if
    // the interrupt fails.
    auto interrupted = co_await turns::lifecycle::controls::interrupt::interrupt_codex_app_server_turn(turn, session_id);
    if (interrupted) co_return interrupted;
    LOG_WARN(kCancellationLogTarget, "Codex app-server turn interrupt failed for session '{}': {}", session_id,
             interrupted.error());
    // The result of this fallback replaces that of the interrupt, so a successful abandonment
    // counts as a stopped turn. The interrupt's error text is handed over with the call.
    auto abandoned = co_await session::thread_controls::abandon_after_interrupt_failure(
        std::move(registry), std::move(turn.runtime), std::move(session_id), std::move(turn.thread_id),
        std::move(turn.turn_id), std::move(interrupted).error());
    co_return abandoned;
}

} // namespace

// A missing or empty turn id can never match, whereas a missing or empty thread id is accepted.
// For an active turn "t1" on thread "a", a sending result with "t1" and no thread matches, but
// "t1" with thread "b" does not.
bool codex_send_result_has_active_turn(std::string_view session_id, const chat::contracts::ChatSendResult& result) {
    if (result.status != chat::contracts::ChatSendStatus::Sending) return false;
    if (!result.turn_id || result.turn_id->empty()) return false;
    const auto turn = turns::lifecycle::active_turns::active_codex_app_server_turn(session_id);
    if (!turn || turn->turn_id != *result.turn_id) return false;
    return !result.thread_id || result.thread_id->empty() || turn->thread_id == *result.thread_id;
}

Task<Outcome> cancel_codex_run(Registry registry, std::string session_id, std::string run_id) {
    auto turn = tracked_turn_of(session_id, run_id);
    if (!turn) {
        auto waited = co_await wait_for_started_turn(session_id, run_id);
        // Without a turn there is nothing to pause or interrupt, so the wait's answer is final:
        // true when the run is gone, otherwise the text of the failure.
        if (!waited.turn) co_return std::move(waited.answer);
        turn = std::move(waited.turn);
    }
    // The goal first: otherwise the app-server may start a continuation turn
    // once this one has stopped.
    auto paused = co_await turns::lifecycle::recovery::cancellation::pause_goal_for_aborted_run(
        registry, turn->runtime, turn->thread_id, run_id);
    // The turn has not been interrupted at this point. The abort mark is dropped because the run
    // goes on and must no longer count as aborted.
    if (!paused) {
        chat_runs::forget_aborted_run(run_id);
        co_return std::unexpected(
            fmt::format(fmt::runtime(kGoalPauseFailed), run_id, turn->thread_id, paused.error().to_string()));
    }
    // The last use of the registry and the turn, so both are moved. The session id is copied
    // because the settlement below still needs it.
    auto stopped = co_await stop_turn(std::move(registry), session_id, std::move(*turn));
    // Success and failure both pass through the settlement, which produces the final answer; a
    // failed stop does not return early.
    Outcome outcome = true;
    if (!stopped) outcome = std::unexpected(std::move(stopped).error());
    co_return chat::entrypoints::abort::finish_aborted_active_turn(session_id, run_id, std::move(outcome));
}

} // namespace tovalo::agents::codex::runs::cancellation
