/*
 * Folds the outcome of one continuation step into the goal run's state and tells the loop whether
 * to stop. It returns true just for a step that found no turn while the goal is inactive; the
 * other outcomes update the state and ask for another pass.
 */
#include "agents/codex/turns/lifecycle/goal_continuations/continuation_loop.hpp"

#include "agents/codex/app_server/registry/leases.hpp"

namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_loop {

namespace {

void install_recovered_connection(GoalContinuationState& state, RecoveredConnection connection) {
    // Copied before the move below empties the connection, so state.client and the leased pair
    // name the same client.
    state.client = connection.client;
    // The previous pair, and with it its lease, goes here.
    state.recovered_connection = std::move(connection);
}

} // namespace

std::expected<bool, std::string> apply_goal_continuation(GoalContinuationState& state, ContinuationOutcome outcome,
                                                         bool goal_still_active) {
    const bool completed = std::holds_alternative<outcome::Completed>(outcome);
    // The goal stopped while the last turn had nothing to say: the turn was cut short.
    if (!goal_still_active && state.ended_without_text && !completed) {
        return std::unexpected(std::string(kCodexTurnInterruptedMessage));
    }
    return std::visit(
        [&](auto& step) -> std::expected<bool, std::string> {
            using Step = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<Step, outcome::None>) {
                return !goal_still_active;
            } else if constexpr (std::is_same_v<Step, outcome::EndedWithoutText>) {
                state.ended_without_text = true;
                return false;
            } else if constexpr (std::is_same_v<Step, outcome::EndedWithoutTextRecovered>) {
                install_recovered_connection(state, std::move(step.connection));
                state.ended_without_text = true;
                return false;
            } else {
                // Appended without a separator: "ab" followed by "cd" gives "abcd".
                state.text += step.final_text;
                state.ended_without_text = false;
                if (step.connection) install_recovered_connection(state, std::move(*step.connection));
                return false;
            }
        },
        outcome);
}

} // namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_loop
