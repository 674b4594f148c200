// Following a thread's goal: while its goal stays active the app-server starts
// a further turn by itself each time one ends, and those turns are read as
// part of the chat run (or goal run) that started the first one, so that their
// output reaches the live timeline, the run's text and the outbox.
#pragma once

#include "agents/codex/app_server/types/turn_requests.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/lifecycle/goal_continuations/continuation_loop.hpp"
#include "agents/codex/turns/lifecycle/recovery/connection.hpp"
#include "agents/codex/turns/timeline/live_timeline/live_timeline.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_loop {

// What a recovery between two continuation turns needs of the run.
struct GoalRecoveryContext {
    std::shared_ptr<platform::shell::AppHandle> app;
    std::string session_id;
    std::string run_id;
    std::string thread_id;
    recovery::connection::CodexRunObservers observers;
};

// Recovers the connection from the state's client; on success the new client
// and lease replace the state's and the recoveries count goes up by one. The
// recovery's error text, the state unchanged, on failure.
platform::async::Task<std::expected<void, std::string>> recover_between_turns(const GoalRecoveryContext& context,
                                                                              GoalContinuationState& state);

} // namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_loop

namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_reader {

inline constexpr std::string_view kGoalContinuationLogTarget =
    "app::agents::codex::turns::lifecycle::goal_continuations::continuation_loop";
// Between two reads of the thread, and after a continuation that ended without text.
inline constexpr std::chrono::milliseconds kContinuationPollDelay{250};
inline constexpr int kContinuationReads = 3;
inline constexpr std::uint8_t kMaxRecoveriesBetweenTurns = 2;

struct GoalContinuationRun {
    std::string session_id;
    std::string run_id;
    std::string thread_id;
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::shared_ptr<app_server::registry::CodexAppServerLease> lease;
    app_server::types::turn_requests::CodexAppServerTurnRequest request;
    // The run's live keys (application, session, run and live target, with
    // the send's project directory), handed on unchanged.
    timeline::live_timeline::LiveEmissionContext live;
    std::shared_ptr<active_turns::AcceptedSteerOperations> accepted_steer_operations;
};

// Follows the continuation turns until a pass finds the goal no longer active
// and no further turn; the text of the completed continuation turns, or an
// error text. `current_turn_id` is the run's and follows each completed turn.
// `goal_run` sets the seen-active and idle-check flags, `first_turn_interrupted`
// the interrupted one (a chat send passes false and its first turn's state).
platform::async::Task<std::expected<std::string, std::string>> read_active_goal_continuations(
    GoalContinuationRun run, timeline::live_timeline::LiveAppServerTurnTimeline& timeline,
    recovery::connection::CodexRunObservers observers, std::string& current_turn_id, bool goal_run,
    bool first_turn_interrupted);

// Folds a continuation recovered after a broken connection back into the
// loop: `current_turn_id` is the run's, `last_turn_id` the loop's.
continuation_loop::ContinuationOutcome apply_recovered_goal_continuation(
    std::string& current_turn_id, std::string& last_turn_id, active_turns::ActiveCodexAppServerTurnGuard& followed,
    recovery::connection::CodexAppServerRejoinResult recovered);

} // namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_reader
