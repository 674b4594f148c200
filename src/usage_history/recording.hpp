// Recording of plan-limit readings: the limit sources hand over their fresh
// figures, the all-model session and weekly windows become readings, and a
// detached task stores them, skipping a reading that repeats the newest one
// of its account and window within ten minutes and pruning old rows at most
// once an hour. Recording never fails or delays the caller.
#pragma once

#include "agents/claude/runtime/accounts/usage.hpp"
#include "chat/contracts/usage_limits.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_agent.hpp"
#include "usage_history/store.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::usage_history {

inline constexpr std::int64_t kDuplicateWindowSecs = 600;
inline constexpr double kDuplicateTolerance = 0.5; // percentage points
inline constexpr std::int64_t kRetentionSecs = 3'024'000; // 35 days
inline constexpr std::chrono::seconds kPruneInterval{3600};
inline constexpr std::int64_t kCodexSessionWindowMinutes = 300;
inline constexpr std::int64_t kCodexWeeklyWindowMinutes = 10'080;

// A Codex window of exactly 300 or 10,080 minutes; a reset time of 0 or
// below is unknown.
std::optional<Reading> codex_reading(const chat::contracts::ChatUsageRateLimit& window);
// Primary window first, then secondary.
std::vector<Reading> codex_readings(const chat::contracts::ChatUsageLimits& limits);
// The windows of all models, in list order.
std::vector<Reading> claude_readings(const std::vector<agents::claude::runtime::accounts::ClaudeUsageWindow>& windows);

// Start one detached task (on `runtime`; null: the shared runtime) when
// there is at least one reading, and return at once. Codex readings belong to
// the Codex profile that is active when the task runs.
void record_codex_limits(const chat::contracts::ChatUsageLimits& limits, platform::async::Runtime* runtime = nullptr);
void record_claude_windows(std::string account_id,
                           const std::vector<agents::claude::runtime::accounts::ClaudeUsageWindow>& windows,
                           platform::async::Runtime* runtime = nullptr);

// Stores the readings under one `sampled_at` (the runtime clock's wall time
// in whole Unix seconds), then prunes when due. Without an application handle
// or a database pool the readings are dropped; failures are only logged.
platform::async::Task<void> save(runtime::ChatAgent agent, std::string account_key, std::vector<Reading> readings,
                                 platform::async::Runtime* runtime = nullptr);

// True at most once per prune interval of `clock`'s monotonic time (always
// the first time in a process).
bool prune_is_due(const platform::async::Clock& clock);
#ifdef TOVALO_TEST_SEAMS
void reset_last_prune_for_tests();
#endif

} // namespace tovalo::usage_history
