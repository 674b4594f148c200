// A short session title from the Codex model: one ephemeral text turn on the
// app-server of the session's runtime, retried after passing failures while
// the session still waits for this title.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::session_title {

inline constexpr std::string_view kTitleModel = "gpt-5.6-luna";
inline constexpr std::string_view kTitleReasoningEffort = "medium";
inline constexpr std::string_view kUnusableTitle = "Luna returned an unusable session title";
inline constexpr int kTitleAttempts = 3;

// The wait before the attempt after `attempt` (counted from 1): 2 s, then 8 s.
std::chrono::seconds retry_delay_after_attempt(int attempt);

// Whether a failure of one attempt is worth another: I/O, HTTP, network,
// external service and stream errors.
bool is_retryable_title_error(const AppError& error);

// The session still exists, still has the provisional title as a
// placeholder, and still resolves to `runtime`.
platform::async::Task<Result<bool>> title_generation_still_authorized(
    std::shared_ptr<platform::shell::AppHandle> app, std::string base_session_id, std::string provisional_title,
    auth::owned_runtime::AppOwnedCodexRuntime runtime);

// The cleaned title; none when generation is no longer wanted (the session or
// its title changed, or it now runs under another runtime). At most three
// attempts; INVALID_RESPONSE_ERROR kUnusableTitle for an answer without a
// usable title, which is not retried.
platform::async::Task<Result<std::optional<std::string>>> generate_session_title(
    std::shared_ptr<platform::shell::AppHandle> app, std::string base_session_id, std::string prompt,
    std::string provisional_title);

} // namespace tovalo::agents::codex::session_title
