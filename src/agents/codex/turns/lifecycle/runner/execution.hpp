// One chat message run as one Codex turn, from a leased app-server and a
// prepared request to the end of the turn and of any goal continuations:
// thread and ownership, the start reservation, the chat-settings locks around
// "turn/start" and its ledger boundary, registration, the abort checks, the
// live read, recovery after a lost stream, and the release of what it held.
#pragma once

#include "agents/codex/app_server/types/turn_requests.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/lifecycle/runner/turn_execution_error.hpp"
#include "agents/codex/turns/timeline/live_timeline/live_timeline.hpp"
#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::db_utils {
class SettingsRepository;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::agents::codex::app_server::registry {
class CodexAppServerLease;
}

namespace tovalo::agents::codex::turns::lifecycle::runner {

inline constexpr std::string_view kTurnRunnerLogTarget = "app::agents::codex::turns::lifecycle::runner";
inline constexpr std::string_view kNotificationReceiverConsumed =
    "Codex app-server notification receiver was already consumed";
inline constexpr std::string_view kInterruptReceiverConsumed = "Codex app-server interrupt receiver was already consumed";

// What the send path hands the runner.
struct CodexTurnContext {
    std::string session_id;
    std::string run_id;
    // The mapping's thread; empty for a new thread.
    std::string thread_id;
    std::optional<std::string> operation_id;
    // Store the session's link to the opened thread ("send"): asked for a new
    // thread; a send redirected to its root thread stores it regardless.
    bool persist_thread_mapping = false;
    app_server::types::turn_requests::CodexAppServerTurnRequest request;
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::shared_ptr<app_server::registry::CodexAppServerLease> lease;
    // The run's live keys: application, session, run and live target.
    timeline::live_timeline::LiveEmissionContext live;
    std::shared_ptr<active_turns::AcceptedSteerOperations> accepted_steer_operations =
        std::make_shared<active_turns::AcceptedSteerOperations>();
    std::shared_ptr<db_utils::SettingsRepository> settings;
};

using TurnExecution = std::expected<app_server::types::turn_requests::CodexAppServerTurnResult, TurnExecutionError>;

// Runs on the caller's task until the turn and its continuations have ended.
platform::async::Task<TurnExecution> execute_turn(CodexTurnContext context);

} // namespace tovalo::agents::codex::turns::lifecycle::runner
