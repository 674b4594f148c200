// How errors met while cancelling a run or pausing its goal are to be taken,
// the check that a run was not aborted, and the honouring of an abort: the
// thread's goal paused, a just-started turn abandoned, or the abort withdrawn
// when either fails for a lasting reason.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::app_server::registry {
class CodexAppServerRegistry;
}

namespace tovalo::agents::codex::turns::lifecycle::recovery::cancellation {

enum class CancellationErrorClass {
    Ignorable,  // nothing to cancel or pause, or the program is shutting down
    Transient,  // the connection or the load of the app-server: a later attempt may succeed
    Refused,
};

CancellationErrorClass classify_goal_pause_error(const AppError& error);
// `lower_text` is the error's display text in lower case.
CancellationErrorClass classify_cancellation_request_error(const AppError& error, std::string_view lower_text);

inline constexpr std::string_view kCodexRunAbortedMessage = "Codex app-server chat run was aborted.";
std::expected<void, std::string> ensure_codex_app_server_run_not_aborted(std::string_view run_id);

// Between two attempts of a transient failure; attempts are not limited.
inline constexpr std::chrono::milliseconds kCancellationRetryDelay{250};

// Each attempt leases the runtime's app-server for itself and releases it at
// its end; a failed lease counts as a failed request.
using CancellationRegistry = std::shared_ptr<app_server::registry::CodexAppServerRegistry>;
platform::async::Task<Result<void>> set_thread_goal_with_codex_app_server_for_runtime(
    CancellationRegistry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime, std::string thread_id);
platform::async::Task<Result<void>> abandon_turn_with_codex_app_server_for_runtime(
    CancellationRegistry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime, std::string thread_id,
    std::string turn_id);

// Pauses the thread's goal, retrying transient failures every 250 ms (a
// warning at attempt 1 and every tenth); a missing goal, disabled goals or a
// shutdown count as paused. The error of a lasting failure.
platform::async::Task<Result<void>> pause_goal_for_aborted_run(CancellationRegistry registry,
                                                               auth::owned_runtime::AppOwnedCodexRuntime runtime,
                                                               std::string thread_id, std::string run_id);
// Where no turn is in flight. Nothing is sent for a run that was not aborted.
// An aborted run fails with the abort text once its goal is paused; when the
// pause fails the abort is withdrawn and the run goes on.
platform::async::Task<std::expected<void, std::string>> pause_goal_and_fail_if_run_aborted(
    CancellationRegistry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime, std::string thread_id,
    std::string run_id);
// Right after a turn start: the goal paused first, then the turn abandoned
// (transient failures retried as above, a shutdown counting as abandoned),
// then the abort text. A lasting failure of either withdraws the abort and
// leaves the turn running.
platform::async::Task<std::expected<void, std::string>> abandon_started_turn_if_run_aborted(
    CancellationRegistry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime, std::string thread_id,
    std::string turn_id, std::string run_id);

} // namespace tovalo::agents::codex::turns::lifecycle::recovery::cancellation
