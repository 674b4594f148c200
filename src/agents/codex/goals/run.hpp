// The admission and bookkeeping around a goal run, as the goal command asks
// for it: the request checked, an operation already handled replayed from the
// operation ledger, the locks and the session's single chat run taken as a
// chat send takes them, the run handed to the goal run itself, its outcome
// settled like a Codex send, a failure recorded, and the chat run released.
// Failures are plain texts: the command answers them as JSON strings.
#pragma once

#include "agents/codex/turns/send/outbox_send/selection.hpp"
#include "chat/contracts/runs.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::goals::run {

inline constexpr std::string_view kGoalRunLogTarget = "app::agents::codex::goals::run";
inline constexpr std::string_view kGoalsNeedCodex = "Goals are available in Codex sessions.";
inline constexpr std::string_view kBudgetOrClear = "Provide either tokenBudget or clearTokenBudget, not both.";
inline constexpr std::string_view kGoalRunInProgress = "Goal run already in progress for this operation. Please wait.";
inline constexpr std::string_view kGoalRunNeedsOperation = "Goal run requires an operation id";
inline constexpr std::string_view kInvalidChatSettings = "Invalid chat settings for session '{}': {}";
inline constexpr std::string_view kNoChatSettings = "Session '{}' does not have chat settings.";

using RunGoalOutcome = std::expected<chat::contracts::ChatSendResult, std::string>;

struct RunGoalRequest {
    std::string app_session_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> objective;
    std::optional<std::int64_t> token_budget;
    std::optional<bool> clear_token_budget;
    std::optional<std::string> project_directory;
    std::optional<std::string> access_mode;
    // Looked up as received; run and recorded trimmed.
    std::string operation_id;
};

platform::async::Task<RunGoalOutcome> run_goal(std::shared_ptr<platform::shell::AppHandle> app, RunGoalRequest request);

} // namespace tovalo::agents::codex::goals::run
