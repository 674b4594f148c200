// The state of a goal run between its continuation turns, and how the outcome
// of one continuation step changes it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <variant>

namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::agents::codex::app_server::registry {
class CodexAppServerLease;
}

namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_loop {

inline constexpr std::string_view kCodexTurnInterruptedMessage = "Codex app-server turn was interrupted";

// Holding it keeps the recovered app-server leased.
struct RecoveredConnection {
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::shared_ptr<app_server::registry::CodexAppServerLease> lease;
};

struct GoalContinuationState {
    // The final texts of the completed continuation turns, in order: the goal run's result.
    std::string text;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::optional<RecoveredConnection> recovered_connection;
    bool ended_without_text = false;
    // Recoveries between turns since the last continuation was applied.
    std::uint8_t recoveries = 0;
};

namespace outcome {
struct None {};
struct EndedWithoutText {};
struct EndedWithoutTextRecovered {
    RecoveredConnection connection;
};
struct Completed {
    std::string final_text;
    std::optional<RecoveredConnection> connection;
};
} // namespace outcome

using ContinuationOutcome =
    std::variant<outcome::None, outcome::EndedWithoutText, outcome::EndedWithoutTextRecovered, outcome::Completed>;

// True: the goal run is finished and its result is the state's text.
std::expected<bool, std::string> apply_goal_continuation(GoalContinuationState& state, ContinuationOutcome outcome,
                                                         bool goal_still_active);

} // namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_loop
