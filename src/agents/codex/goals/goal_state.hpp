// Reading, setting and clearing the goal of a chat's Codex thread directly on
// the app-server of the session's runtime. Nothing is stored on our side.
#pragma once

#include "agents/codex/app_server/types/goals_and_access.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::goals {

inline constexpr std::string_view kGoalStateOperationLabel = "Goal state";
inline constexpr std::string_view kBudgetOrClearGoal = "Provide either tokenBudget or clearTokenBudget, not both.";

using app_server::types::goals_and_access::CodexAppServerThreadGoal;
using app_server::types::goals_and_access::CodexAppServerThreadGoalStatus;

struct SetGoalRequest {
    std::string app_session_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> objective;
    std::optional<CodexAppServerThreadGoalStatus> status;
    std::optional<std::int64_t> token_budget;
    std::optional<bool> clear_token_budget;
};

// None when the thread has no goal.
platform::async::Task<Result<std::optional<CodexAppServerThreadGoal>>> get_goal(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::optional<std::string> thread_id);
// The budget and clear flag are checked before any lookup.
platform::async::Task<Result<CodexAppServerThreadGoal>> set_goal(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 SetGoalRequest request);
// True only when the app-server answers "cleared": true.
platform::async::Task<Result<bool>> clear_goal(std::shared_ptr<platform::shell::AppHandle> app,
                                               std::string app_session_id, std::optional<std::string> thread_id);

} // namespace tovalo::agents::codex::goals
