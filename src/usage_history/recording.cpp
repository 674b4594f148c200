/*
 * Turns plan-limit figures into readings and stores them from a detached task. The two record
 * functions convert the figures before they return and start a task only when a reading is left.
 * Both paths end in save, the Codex one after looking up the active profile. save takes the
 * database pool and one timestamp and passes the work to a blocking thread, where save_blocking
 * inserts the readings one by one and then prunes if prune_is_due agrees. The time of the last
 * prune is shared by the whole process under a mutex.
 */
#include "usage_history/recording.hpp"

#include "agents/codex/auth/service.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "platform/async/runtime.hpp"

#include <mutex>

namespace tovalo::usage_history {

namespace {

constexpr std::string_view kRecordingLogTarget = "app::usage_history::recording";

using agents::claude::runtime::accounts::ClaudeUsageWindow;
using agents::claude::runtime::accounts::ClaudeUsageWindowKind;
using platform::async::Runtime;

// Unset until the first prune is granted. Monotonic time is kept, so a change of the wall clock
// does not move the interval.
struct LastPrune {
    std::mutex mutex;
    std::optional<platform::async::Clock::MonoTime> at;
};

LastPrune& last_prune() {
    static LastPrune cell;
    return cell;
}

std::int64_t unix_seconds(platform::async::Clock::WallTime t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The duplicate check and the insert are one statement, so no other writer
// can add a row between them. Only the newest row of the account and window
// is compared.
constexpr std::string_view kConditionalInsert = R"SQL(
INSERT INTO agent_usage_samples (agent, account_key, window_kind, used_percent, resets_at, sampled_at)
SELECT ?1, ?2, ?3, ?4, ?5, ?6
WHERE NOT EXISTS (
    SELECT 1 FROM (
        SELECT sampled_at, resets_at, used_percent FROM agent_usage_samples
        WHERE agent = ?1 AND account_key = ?2 AND window_kind = ?3
        ORDER BY sampled_at DESC, id DESC
        LIMIT 1
    ) AS newest
    WHERE newest.sampled_at > ?6 - ?7
      AND newest.resets_at IS ?5
      AND abs(newest.used_percent - ?4) < ?8
)
)SQL";

// Each insert stands alone: a failure is logged and the remaining readings are still tried.
void save_blocking(platform::sql::Pool& pool, const platform::async::Clock& clock, runtime::ChatAgent agent,
                   const std::string& account_key, const std::vector<Reading>& readings, std::int64_t now) {
    for (const auto& reading : readings) {
        // The values fill ?1 to ?8 in this order. Say the newest row was taken at 1000 with 40.0
        // and the same reset time: 40.3 at 1500 is skipped, as 1000 > 900 and 0.3 < 0.5, but at
        // 1600 it is stored, as 1000 > 1000 is false. IS makes two unknown reset times equal,
        // which = would not. A skipped reading is a successful statement that adds no row.
        auto inserted = pool.execute(kConditionalInsert, {runtime::wire_name(agent), account_key,
                                                          wire_name(reading.kind), reading.used_percent,
                                                          reading.resets_at, now, kDuplicateWindowSecs,
                                                          kDuplicateTolerance});
        if (!inserted) {
            LOG_WARN(kRecordingLogTarget, "Could not save a {} usage reading: {}", runtime::wire_name(agent),
                     inserted.error().to_string());
        }
    }
    // Asking also takes the turn, so after a failed delete the next attempt waits for the next
    // interval.
    if (!prune_is_due(clock)) return;
    auto pruned = pool.execute("DELETE FROM agent_usage_samples WHERE sampled_at < ?", {now - kRetentionSecs});
    if (!pruned) LOG_WARN(kRecordingLogTarget, "Could not delete old usage readings: {}", pruned.error().to_string());
}

// A plain function, not a coroutine: g++ 12 lets a lambda inside a coroutine
// capture a parameter from the caller's argument instead of the frame's copy.
platform::async::Task<void> save_on_pool(Runtime& rt, std::shared_ptr<platform::sql::Pool> pool,
                                         std::shared_ptr<platform::async::Clock> clock, runtime::ChatAgent agent,
                                         std::string account_key, std::vector<Reading> readings, std::int64_t now) {
    return platform::async::spawn_blocking(
        rt, [pool = std::move(pool), clock = std::move(clock), agent, account_key = std::move(account_key),
             readings = std::move(readings), now] { save_blocking(*pool, *clock, agent, account_key, readings, now); });
}

// Takes the readings by value, because the caller may have returned before the task runs.
platform::async::Task<void> record_codex_task(std::vector<Reading> readings, Runtime* runtime) {
    auto handle = platform::shell::global_app_handle();
    if (!handle) co_return;
    auto profile = co_await agents::codex::auth::active_codex_auth_profile_id(handle);
    if (!profile) {
        LOG_DEBUG(kRecordingLogTarget, "Codex usage is not saved: {}", profile.error().to_string());
        co_return;
    }
    // With no active profile there is no account to file the readings under, so they are dropped
    // without a log line.
    if (!*profile) co_return;
    co_await save(runtime::ChatAgent::Codex, std::move(**profile), std::move(readings), runtime);
}

} // namespace

std::optional<Reading> codex_reading(const chat::contracts::ChatUsageRateLimit& window) {
    WindowKind kind;
    // The length decides the kind, not the slot: a window of 10,080 minutes is Weekly even as the
    // primary one, and one of 60 minutes gives no reading.
    if (window.window_minutes == kCodexSessionWindowMinutes) {
        kind = WindowKind::Session;
    } else if (window.window_minutes == kCodexWeeklyWindowMinutes) {
        kind = WindowKind::Weekly;
    } else {
        return std::nullopt;
    }
    std::optional<std::int64_t> resets_at;
    if (window.resets_at > 0) resets_at = window.resets_at;
    return Reading{kind, window.used_percent, resets_at};
}

std::vector<Reading> codex_readings(const chat::contracts::ChatUsageLimits& limits) {
    std::vector<Reading> out;
    for (const auto* window : {&limits.primary, &limits.secondary}) {
        if (!*window) continue;
        if (auto reading = codex_reading(**window)) out.push_back(*reading);
    }
    return out;
}

std::vector<Reading> claude_readings(const std::vector<ClaudeUsageWindow>& windows) {
    std::vector<Reading> out;
    for (const auto& window : windows) {
        // A window tied to one model is left out; stored under the same kind, it would mix with
        // the figures for all models.
        if (window.model) continue;
        // Any kind other than Session is recorded as Weekly.
        const auto kind = window.kind == ClaudeUsageWindowKind::Session ? WindowKind::Session : WindowKind::Weekly;
        out.push_back(Reading{kind, window.used_percent, window.resets_at});
    }
    return out;
}

void record_codex_limits(const chat::contracts::ChatUsageLimits& limits, Runtime* runtime) {
    // Converted before the spawn, so the task holds no reference to the caller's limits.
    auto readings = codex_readings(limits);
    if (readings.empty()) return;
    auto& rt = Runtime::or_global(runtime);
    platform::async::spawn(rt, record_codex_task(std::move(readings), &rt));
}

void record_claude_windows(std::string account_id, const std::vector<ClaudeUsageWindow>& windows, Runtime* runtime) {
    auto readings = claude_readings(windows);
    if (readings.empty()) return;
    auto& rt = Runtime::or_global(runtime);
    platform::async::spawn(rt, save(runtime::ChatAgent::Claude, std::move(account_id), std::move(readings), &rt));
}

platform::async::Task<void> save(runtime::ChatAgent agent, std::string account_key, std::vector<Reading> readings,
                                 Runtime* runtime) {
    auto handle = platform::shell::global_app_handle();
    if (!handle) co_return;
    auto pool = handle->try_state<platform::sql::Pool>();
    if (!pool) co_return;
    auto& rt = Runtime::or_global(runtime);
    // The blocking job gets its own share of the clock, which it needs for the prune check.
    auto clock = rt.clock_ptr();
    // Read before the job is queued, so a wait for a free thread does not shift the stored time.
    const std::int64_t now = unix_seconds(clock->wall_now());
    co_await save_on_pool(rt, std::move(pool), std::move(clock), agent, std::move(account_key), std::move(readings), now);
}

bool prune_is_due(const platform::async::Clock& clock) {
    auto& cell = last_prune();
    // The check and the update happen under one lock, so two saves at the same moment cannot both
    // be told to prune.
    std::lock_guard lock(cell.mutex);
    const auto now = clock.monotonic_now();
    // Fractions are cut: 3599.9 s after the last turn still counts as 3599 and is too early, 3600
    // s is due.
    if (cell.at && std::chrono::duration_cast<std::chrono::seconds>(now - *cell.at) < kPruneInterval) return false;
    cell.at = now;
    return true;
}

#ifdef TOVALO_TEST_SEAMS
void reset_last_prune_for_tests() {
    auto& cell = last_prune();
    std::lock_guard lock(cell.mutex);
    cell.at.reset();
}
#endif

} // namespace tovalo::usage_history
