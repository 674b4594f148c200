// The Codex plan's usage limits: the reply of "account/rateLimits/read" turned
// into the shared ChatUsageLimits record, and the last result kept for 60 s.
#pragma once

#include "chat/contracts/usage_limits.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::usage_limits {

inline constexpr std::string_view kNoCodexLimitsMessage =
    "codex app-server account/rateLimits/read returned no Codex limits";

// One window: none without a numeric "usedPercent"; "windowDurationMins"
// (when present, whatever its value) else "windowMinutes", and "resetsAt",
// each 0 unless a signed 64-bit integer.
std::optional<chat::contracts::ChatUsageRateLimit> codex_usage_rate_limit_from_window(const nlohmann::json* window);

// The "codex" member of "rateLimitsByLimitId", else "rateLimits"; neither:
// EXTERNAL_SERVICE_ERROR kNoCodexLimitsMessage. Malformed members only leave
// fields out.
Result<chat::contracts::ChatUsageLimits> codex_usage_limits_from_rate_limits_response(const nlohmann::json& reply);

// The process-wide cache, fresh for 60 whole seconds on the runtime's clock.
void store_codex_usage_limits(const chat::contracts::ChatUsageLimits& limits);
std::optional<chat::contracts::ChatUsageLimits> cached_codex_usage_limits();
#ifdef TOVALO_TEST_SEAMS
void reset_codex_usage_limits_cache_for_tests();
#endif

// What "codex_usage_limits_command" and the remote "system.codexUsageLimits"
// run: the fresh cached limits, else one "account/rateLimits/read" on a lease
// of the active profile's app-server, mapped, cached and recorded in the
// usage history. Logs the outcome with its elapsed time.
platform::async::Task<Result<chat::contracts::ChatUsageLimits>> codex_usage_limits(
    std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::agents::codex::usage_limits
