// A goal run: instead of sending a message, the thread's goal is set active
// with an objective (and an optional token budget), and the continuation
// turns that the app-server then starts by itself are followed as the chat
// run's turns. The run starts no turn itself; the turn request it builds only
// opens the thread with the run's settings.
#pragma once

#include "agents/codex/app_server/types/turn_requests.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/send/outbox_send/selection.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_agent.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::turns::goals {

inline constexpr std::string_view kGoalRunLogTarget = "app::agents::codex::turns::goals";
inline constexpr std::string_view kGoalRunLostPermit = "Goal run lost its validated model selection authority";
inline constexpr std::string_view kGoalRunSelectionChanged = "Goal run model selection changed after validation";
inline constexpr std::string_view kGoalRunExactExternalSource =
    "Goal runs are unavailable for an exact external JSONL source because goal state accepts only a thread ID";
inline constexpr std::string_view kGoalRunThreadInOtherProfile =
    "The task is still finishing in another Codex profile. Retry after it settles: {}";
inline constexpr std::string_view kGoalRunStartedNoTurn = "Active goal did not start a continuation turn.";

// How the run treats the goal's token budget: leave it, set it, or clear it
// (sent as JSON null).
struct TokenBudgetRequest {
    enum class Kind : std::uint8_t { Keep, Set, Clear };
    Kind kind = Kind::Keep;
    std::int64_t value = 0;

    static TokenBudgetRequest keep() { return {}; }
    static TokenBudgetRequest set(std::int64_t budget) { return {Kind::Set, budget}; }
    static TokenBudgetRequest clear() { return {Kind::Clear, 0}; }
    // The client's form: none keeps it, a none inside clears it.
    std::optional<std::optional<std::int64_t>> for_request() const;
};

struct GoalRunContext {
    std::shared_ptr<platform::shell::AppHandle> app;
    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::string session_id;
    std::string run_id;
    // Always present: the goal command refuses a run without one.
    std::string operation_id;
    std::optional<std::string> objective;
    std::optional<std::string> project_directory;
    TokenBudgetRequest token_budget;
    // The selection validated for the run.
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    runtime::ChatAccessMode access_mode = runtime::ChatAccessMode::ReadOnly;
    // Taken exactly once, by the run.
    std::optional<send::outbox_send::selection::CodexAppServerSelectionPermit> permit;
};

// The turn result and the project directory of the send.
using GoalRunSuccess =
    std::pair<app_server::types::turn_requests::CodexAppServerTurnResult, std::optional<std::string>>;
using GoalRunOutcome = std::expected<GoalRunSuccess, std::string>;

// The runtime's wall clock in epoch milliseconds; 0 before the epoch.
platform::async::Task<std::int64_t> goal_run_now_ms();

// Records the operation as sending, prepares, sets the goal active, follows
// its continuation turns, cleans up and records the operation as accepted.
// `thread_id` is set as soon as the thread is open, so that the caller knows
// it also when the run fails later. Runs on the caller's task.
platform::async::Task<GoalRunOutcome> execute_goal_run(
    GoalRunContext& context, std::shared_ptr<lifecycle::active_turns::AcceptedSteerOperations> accepted_steer_operations,
    std::optional<std::string>& thread_id);

} // namespace tovalo::agents::codex::turns::goals
