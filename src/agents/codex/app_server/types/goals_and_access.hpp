// The goal a Codex thread can carry, as the app-server reports it.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::app_server::types::goals_and_access {

enum class CodexAppServerThreadGoalStatus { Active, Paused, Blocked, UsageLimited, BudgetLimited, Complete };

namespace goal_status {
// The lenient reading of notifications: white space around the name is
// dropped, then the six names match exactly.
std::optional<CodexAppServerThreadGoalStatus> from_status_name(std::string_view text);
std::string_view name(CodexAppServerThreadGoalStatus status);
} // namespace goal_status

struct CodexAppServerThreadGoal {
    std::string thread_id;
    std::string objective;
    CodexAppServerThreadGoalStatus status = CodexAppServerThreadGoalStatus::Active;
    std::optional<std::int64_t> token_budget;
    std::int64_t tokens_used = 0;
    std::int64_t time_used_seconds = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    bool operator==(const CodexAppServerThreadGoal&) const = default;
};

// Strict: every member but "tokenBudget" is required with its type; the status
// is one of the six names, or an object whose one member is keyed by the name.
Result<CodexAppServerThreadGoal> read_thread_goal(const nlohmann::json& value);
// All eight members in order, "tokenBudget" null when there is none.
nlohmann::ordered_json write_thread_goal(const CodexAppServerThreadGoal& goal);

} // namespace tovalo::agents::codex::app_server::types::goals_and_access
