/*
 * Follows the turns the app-server starts to continue a goal and returns their joined final texts
 * once the goal is inactive and no further turn turns up. Each pass checks for an abort, reads the
 * goal, looks for the next turn, reconciles its snapshot with the timeline, follows or settles it,
 * and hands the outcome to apply_goal_continuation. Failed steps go through goal_step_failed,
 * which may reconnect and let the loop retry. A reconnect replaces the client in the shared state,
 * so each pass takes the client from there and not from the run.
 */
#include "agents/codex/turns/lifecycle/goal_continuations/continuation_reader.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/conversation/turns.hpp"
#include "agents/codex/app_server/client/session/settings.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/app_server/types/goals_and_access.hpp"
#include "agents/codex/runs/app_server_runs.hpp"
#include "agents/codex/turns/lifecycle/live_event_handler/reader.hpp"
#include "agents/codex/turns/lifecycle/live_event_handler/snapshot_reconciliation.hpp"
#include "agents/codex/turns/lifecycle/recovery/cancellation.hpp"
#include "agents/codex/turns/lifecycle/turn_registration.hpp"
#include "agents/codex/turns/timeline/live_timeline/snapshot.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_loop {

platform::async::Task<std::expected<void, std::string>> recover_between_turns(const GoalRecoveryContext& context,
                                                                              GoalContinuationState& state) {
    auto recovered = co_await recovery::connection::recover_codex_app_server_connection(
        state.client, context.session_id, context.run_id, context.thread_id, context.app, context.observers);
    if (!recovered) co_return std::unexpected(std::move(recovered).error());
    // Copied first, because the move below empties the recovered pair.
    state.client = recovered->client;
    // The previous pair, and with it its lease, goes here.
    state.recovered_connection = std::move(*recovered);
    // Counts successful recoveries; the loop sets it back to zero when a step reaches
    // apply_goal_continuation, so the limit applies to recoveries without such a step between
    // them.
    ++state.recoveries;
    co_return std::expected<void, std::string>{};
}

} // namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_loop

namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_reader {

using platform::async::Task;
using app_server::client::conversation::turns::CodexAppServerRejoinedTurn;
using app_server::types::terminal_failures::CodexAppServerTurnFailureKind;
using continuation_loop::ContinuationOutcome;
namespace outcome = continuation_loop::outcome;
namespace live = timeline::live_timeline;
namespace rejoin_result = recovery::connection::rejoin_result;

namespace {

constexpr std::string_view kGoalsDisabledText = "goals feature is disabled";

// The loop's own state around the shared continuation state.
struct GoalContinuationPass {
    continuation_loop::GoalContinuationState state;
    // The last turn taken up, whether or not it gave text; empty when there is none. It is both
    // the lower bound for the next read and the id that read compares against.
    std::string last_turn_id;
    // Stays true once set, so a goal that stops later still gets a final look for continuation
    // turns.
    bool seen_active = false;
    // Set after a pass that got through without ever having seen an active goal. The next such
    // pass may then finish without reading the thread again.
    bool idle_check_done = false;
};

// A step that failed: go on with the next pass (after a recovery), or end with the text.
Task<std::optional<std::string>> goal_step_failed(const continuation_loop::GoalRecoveryContext& context,
                                                  continuation_loop::GoalContinuationState& state, std::string text) {
    // No value tells the loop to start a new pass on the recovered client. At the recovery limit,
    // or for a text that is not a recoverable connection error, the text comes back and ends the
    // run. If the recovery itself fails, its error replaces the original one.
    if (state.recoveries < kMaxRecoveriesBetweenTurns &&
        recovery::connection::is_recoverable_codex_app_server_connection_error(text)) {
        auto recovered = co_await continuation_loop::recover_between_turns(context, state);
        if (!recovered) co_return std::move(recovered).error();
        co_return std::nullopt;
    }
    co_return text;
}

// What the goal check found: no goal at all (or goals disabled), a goal that
// is not active, or an active one.
enum class GoalCheck { NoGoal, Inactive, Active };

Task<std::expected<GoalCheck, std::string>> active_goal_is_running(const GoalContinuationRun& run,
                                                                   app_server::CodexAppServerClient& client) {
    auto goal = co_await client.get_thread_goal(run.thread_id);
    if (!goal) {
        const auto text = goal.error().to_string();
        // Disabled goals are recognized by their error text and treated as having no goal, so the
        // run can finish normally instead of failing.
        if (text.find(kGoalsDisabledText) != std::string::npos) co_return GoalCheck::NoGoal;
        // The original error stays inside the message, which goal_step_failed examines to decide
        // whether a recovery is possible.
        co_return std::unexpected(
            fmt::format("Failed to read Codex app-server goal for thread '{}': {}", run.thread_id, text));
    }
    if (!*goal) co_return GoalCheck::NoGoal;
    if ((*goal)->status != app_server::types::goals_and_access::CodexAppServerThreadGoalStatus::Active) {
        co_return GoalCheck::Inactive;
    }
    // The goal's progress keeps the run alive.
    runs::app_server_runs::record_codex_goal_progress(run.session_id, run.run_id, (*goal)->updated_at,
                                                      live::live_wall_now_ms());
    co_return GoalCheck::Active;
}

// At most three reads of the thread, 250 ms apart: a turn other than the last
// handled one, or the last handled one still running. Turns listed before the
// last handled one are not the run's continuations, whatever their status.
Task<Result<std::optional<CodexAppServerRejoinedTurn>>> read_next_goal_continuation(const GoalContinuationRun& run,
                                                                                    app_server::CodexAppServerClient& client,
                                                                                    const std::string& last_turn_id) {
    for (int read = 1; read <= kContinuationReads; ++read) {
        std::optional<std::string> not_before;
        // With no turn handled yet there is no lower bound to pass.
        if (!last_turn_id.empty()) not_before = last_turn_id;
        auto resumed =
            co_await client.resume_thread_turn_with_selection(run.thread_id, std::nullopt, run.request, not_before);
        if (!resumed) co_return Err(std::move(resumed).error());
        if (*resumed) {
            auto& turn = **resumed;
            // With "b" handled last, a finished "b" is ignored and read again after the delay, a
            // running "b" is returned so it can be followed once more, and "c" is returned in
            // whatever state it is.
            if (turn.turn_id != last_turn_id || live::snapshot::turn_snapshot_is_running(turn.turn)) {
                co_return std::move(*resumed);
            }
        }
        // No delay after the last read, so three reads wait twice.
        if (read < kContinuationReads) co_await platform::async::sleep(kContinuationPollDelay);
    }
    // Finding no turn is not an error: the loop applies it as outcome None.
    co_return std::optional<CodexAppServerRejoinedTurn>();
}

// How following one continuation turn ended: an outcome for the loop, or a
// failure's text to handle like a failed goal check, or the abort text that
// ends the loop.
struct FollowedContinuation {
    // Each factory below sets exactly one of the three fields. The loop relies on this: after
    // testing abort and step_failure it dereferences outcome without a check.
    std::optional<ContinuationOutcome> outcome;
    std::optional<std::string> step_failure;
    std::optional<std::string> abort;

    static FollowedContinuation ended_as(ContinuationOutcome step) {
        FollowedContinuation followed;
        followed.outcome = std::move(step);
        return followed;
    }
    static FollowedContinuation failed_with(std::string text) {
        FollowedContinuation followed;
        followed.step_failure = std::move(text);
        return followed;
    }
    static FollowedContinuation aborted_with(std::string text) {
        FollowedContinuation followed;
        followed.abort = std::move(text);
        return followed;
    }
};

Task<FollowedContinuation> attach_goal_continuation_turn(const GoalContinuationRun& run, GoalContinuationPass& pass,
                                                         CodexAppServerRejoinedTurn turn,
                                                         live::LiveAppServerTurnTimeline& timeline,
                                                         recovery::connection::CodexRunObservers observers,
                                                         std::string& current_turn_id) {
    auto client = pass.state.client;
    // Registers under the run's own steer list, so ids accepted during earlier turns stay together
    // with those of this one.
    auto registered = active_turns::register_codex_app_server_turn(client, run.session_id, run.run_id, run.thread_id,
                                                                   turn.turn_id, run.request,
                                                                   run.accepted_steer_operations);
    if (!registered) co_return FollowedContinuation::failed_with(std::move(registered).error());
    // The loop's abort check came before the goal and thread reads, so the run may have been
    // aborted since; this looks again before the turn is followed.
    auto aborted = co_await recovery::cancellation::abandon_started_turn_if_run_aborted(
        app_server::registry::codex_app_server_registry(*run.live.app), run.runtime, run.thread_id, turn.turn_id,
        run.run_id);
    // Dropped uncleared, the registration goes and the turn is abandoned.
    if (!aborted) co_return FollowedContinuation::aborted_with(std::move(aborted).error());
    // Placed after the registration, when the session has a registered turn that waiting steers
    // can reach.
    co_await chat::outbox::service::commands::wake_outbox_scope_steer_drains(run.live.app, run.session_id);

    const bool auto_accepts = app_server::client::session::settings::turn_auto_accepts_approvals(
        *client->shared().publishers.turn_settings, run.thread_id, turn.turn_id);
    auto read = co_await live_event_handler::reader::read_codex_app_server_turn_with_live_timeline(
        client, run.live, run.thread_id, turn.turn_id, std::move(turn.notifications), std::move(registered->control),
        timeline, auto_accepts,
        std::chrono::duration_cast<platform::async::Duration>(recovery::connection::kRejoinedTurnQuietBound));
    // Cleared whether the read succeeded or failed, so leaving this function does not abandon the
    // turn. The guard calls made later in apply_recovered_goal_continuation then have no further
    // effect on this guard.
    registered->guard.clear();
    if (read) {
        current_turn_id = turn.turn_id;
        co_return FollowedContinuation::ended_as(ContinuationOutcome(outcome::Completed{std::move(*read), std::nullopt}));
    }
    // A terminal failure skips the recovery of this turn and goes to the loop as text. Other kinds
    // try to recover the turn first.
    if (read.error().kind == CodexAppServerTurnFailureKind::Terminal) {
        co_return FollowedContinuation::failed_with(read.error().message);
    }
    recovery::connection::RecoveringTurn recovering{client,         run.runtime, run.session_id,
                                                    run.run_id,     run.thread_id, turn.turn_id,
                                                    run.request,    run.accepted_steer_operations};
    auto recovered = co_await recovery::connection::recover_codex_app_server_turn_after_read_error(
        std::move(read).error(), std::move(recovering), timeline, run.live, observers);
    if (!recovered) co_return FollowedContinuation::failed_with(recovered.error().message);
    co_return FollowedContinuation::ended_as(apply_recovered_goal_continuation(
                                       current_turn_id, pass.last_turn_id, registered->guard, std::move(*recovered)));
}

Task<FollowedContinuation> settled_goal_continuation(const CodexAppServerRejoinedTurn& turn, std::string& current_turn_id) {
    // The snapshot shows a turn that is no longer running, so its outcome is read from there
    // without registering it or reading notifications. The result is an error, a final text, or no
    // text.
    auto ended = recovery::connection::recovered_turn_outcome(turn.turn);
    if (!ended) co_return FollowedContinuation::failed_with(ended.error().message);
    if (*ended) {
        current_turn_id = turn.turn_id;
        co_return FollowedContinuation::ended_as(ContinuationOutcome(outcome::Completed{std::move(**ended), std::nullopt}));
    }
    // Spaces out the passes, as the loop itself goes straight on to the next goal check.
    co_await platform::async::sleep(kContinuationPollDelay);
    co_return FollowedContinuation::ended_as(ContinuationOutcome(outcome::EndedWithoutText{}));
}

} // namespace

ContinuationOutcome apply_recovered_goal_continuation(std::string& current_turn_id, std::string& last_turn_id,
                                                      active_turns::ActiveCodexAppServerTurnGuard& followed,
                                                      recovery::connection::CodexAppServerRejoinResult recovered) {
    // last_turn_id advances in each case, so the next read does not take the finished turn for a
    // new one. current_turn_id moves only with a text. From current "a" and last "b", a recovery
    // ending on "c" with text sets both to "c"; without text, last becomes "c" and current stays
    // "a".
    return std::visit(
        [&](auto& result) -> ContinuationOutcome {
            using Recovered = std::decay_t<decltype(result)>;
            if constexpr (std::is_same_v<Recovered, rejoin_result::SettledWithText>) {
                followed.clear();
                current_turn_id = result.turn_id;
                last_turn_id = result.turn_id;
                return outcome::Completed{std::move(result.text), std::move(result.connection)};
            } else if constexpr (std::is_same_v<Recovered, rejoin_result::Rejoined>) {
                // The rejoined turn's registration replaced the followed one's.
                followed.mark_cleared();
                // Cleared and not just dropped: the turn has ended, and dropping an uncleared
                // guard would abandon it on the app-server.
                result.guard.clear();
                current_turn_id = result.turn_id;
                last_turn_id = result.turn_id;
                return outcome::Completed{std::move(result.text), std::move(result.connection)};
            } else {
                followed.clear();
                last_turn_id = result.turn_id;
                return outcome::EndedWithoutTextRecovered{std::move(result.connection)};
            }
        },
        recovered);
}

// The timeline and current_turn_id are held by reference and must outlive the task.
// current_turn_id comes in as the turn already handled and leaves as the latest one that produced
// a text.
Task<std::expected<std::string, std::string>> read_active_goal_continuations(
    GoalContinuationRun run, live::LiveAppServerTurnTimeline& timeline, recovery::connection::CodexRunObservers observers,
    std::string& current_turn_id, bool goal_run, bool first_turn_interrupted) {
    GoalContinuationPass pass;
    pass.state.client = run.client;
    // Holds the run's lease until a recovery replaces the pair.
    pass.state.recovered_connection = continuation_loop::RecoveredConnection{run.client, run.lease};
    // An interrupted first turn counts as one without text: if the goal is then inactive and no
    // completed continuation follows, the run ends with the interrupted error and not with an
    // empty result.
    pass.state.ended_without_text = first_turn_interrupted;
    pass.seen_active = goal_run;
    pass.idle_check_done = goal_run;
    pass.last_turn_id = current_turn_id;
    const continuation_loop::GoalRecoveryContext recovery_context{run.live.app, run.session_id, run.run_id,
                                                                  run.thread_id, observers};
    const auto registry = app_server::registry::codex_app_server_registry(*run.live.app);

    for (;;) {
        // Comes first in each pass, including those reached by a continue, so an abort also ends a
        // series of retries.
        auto aborted = co_await recovery::cancellation::pause_goal_and_fail_if_run_aborted(registry, run.runtime,
                                                                                           run.thread_id, run.run_id);
        if (!aborted) co_return std::unexpected(std::move(aborted).error());

        auto checked = co_await active_goal_is_running(run, *pass.state.client);
        if (!checked) {
            auto ended = co_await goal_step_failed(recovery_context, pass.state, std::move(checked).error());
            if (ended) co_return std::unexpected(std::move(*ended));
            continue;
        }
        const bool running = *checked == GoalCheck::Active;
        if (running) pass.seen_active = true;
        // Example: a run with no active goal finds a finished turn with text on its first pass.
        // That pass applies the text and sets idle_check_done, and the next one returns here
        // without three more reads. A pending turn without text prevents this shortcut, so that
        // apply_goal_continuation can judge it.
        if (!running && !pass.seen_active && !pass.state.ended_without_text && pass.idle_check_done) {
            co_return pass.state.text;
        }

        // The app-server continues a turn only for a goal: a thread that has
        // none and never had an active one while the run lasted has no
        // continuation to wait for.
        std::optional<CodexAppServerRejoinedTurn> next_turn;
        // An inactive goal is still worth a read, because a turn started for it may not have been
        // handled yet.
        if (*checked != GoalCheck::NoGoal || pass.seen_active) {
            auto next = co_await read_next_goal_continuation(run, *pass.state.client, pass.last_turn_id);
            if (!next) {
                auto ended = co_await goal_step_failed(recovery_context, pass.state, next.error().to_string());
                if (ended) co_return std::unexpected(std::move(*ended));
                continue;
            }
            next_turn = std::move(*next);
        }

        ContinuationOutcome step = outcome::None{};
        if (next_turn) {
            auto turn = std::move(*next_turn);
            // Set before the turn is followed. If following fails and a recovery succeeds, the
            // next pass picks this turn up again only if its snapshot still shows it running.
            pass.last_turn_id = turn.turn_id;
            // Runs before the turn is followed, while its snapshot is still here; the branch below
            // may move the turn away.
            co_await live_event_handler::snapshot_reconciliation::reconcile_recovered_turn_snapshot(
                pass.state.client,
                live_event_handler::snapshot_reconciliation::RecoveredTurnContext{
                    run.live.app, run.session_id, run.run_id, run.thread_id, turn.turn_id, run.request.options.path},
                turn.turn, timeline, run.live);
            FollowedContinuation followed;
            if (live::snapshot::turn_snapshot_is_running(turn.turn)) {
                followed = co_await attach_goal_continuation_turn(run, pass, std::move(turn), timeline, observers,
                                                                  current_turn_id);
            } else {
                followed = co_await settled_goal_continuation(turn, current_turn_id);
            }
            // An abort bypasses goal_step_failed, so no recovery is tried for a run that was told
            // to stop.
            if (followed.abort) co_return std::unexpected(std::move(*followed.abort));
            if (followed.step_failure) {
                auto ended = co_await goal_step_failed(recovery_context, pass.state, std::move(*followed.step_failure));
                if (ended) co_return std::unexpected(std::move(*ended));
                continue;
            }
            step = std::move(*followed.outcome);
        }

        if (!running && !pass.seen_active) pass.idle_check_done = true;
        // The continue paths above skip this reset, which is what makes repeated failures add up
        // to the recovery limit.
        pass.state.recoveries = 0;
        // The goal state was read before the turn was followed and may have changed since. If the
        // goal ends during the turn, this pass still adds the text and goes on; the next pass
        // finds it inactive with no new turn and finishes.
        auto applied = continuation_loop::apply_goal_continuation(pass.state, std::move(step), running);
        if (!applied) co_return std::unexpected(std::move(applied).error());
        if (*applied) co_return pass.state.text;
    }
}

} // namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_reader
