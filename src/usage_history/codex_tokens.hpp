// The token usage of a Codex account as the app-server answers
// "account/usage/read": the daily totals of the last 30 days and a summary.
// The last parsed usage of one account is kept for 300 seconds.
#pragma once

#include "error/app_error.hpp"
#include "usage_history/records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::usage_history::codex_tokens {

inline constexpr std::string_view kUsageReadMethod = "account/usage/read";
inline constexpr std::int64_t kDailyWindowDays = 30;
inline constexpr std::chrono::seconds kCacheLifetime{300};

struct CodexTokenUsage {
    std::optional<std::vector<DailyTokens>> daily; // oldest first; absent when the answer had no buckets
    std::int64_t lifetime_tokens = 0;
    std::int64_t peak_daily_tokens = 0;
    std::int64_t current_streak_days = 0;
    std::int64_t longest_streak_days = 0;

    TokenSummary summary() const {
        return {lifetime_tokens, peak_daily_tokens, current_streak_days, longest_streak_days};
    }
    bool operator==(const CodexTokenUsage&) const = default;
};

// Reads the answer strictly ("summary" required; integers exact). Buckets
// whose day is unusable or outside the 30 days ending with today (UTC, from
// `now`) are dropped; the rest are sorted by day, same days in answer order.
Result<CodexTokenUsage> parse(const nlohmann::json& result, std::chrono::system_clock::time_point now);

// The cached usage of `account_key` while younger than 300 whole seconds of
// the monotonic clock at `now`.
std::optional<CodexTokenUsage> cached(std::string_view account_key, std::chrono::steady_clock::time_point now);
// Replaces the one cache entry.
void store(std::string account_key, CodexTokenUsage usage, std::chrono::steady_clock::time_point now);
#ifdef TOVALO_TEST_SEAMS
void reset_cache_for_tests();
#endif

} // namespace tovalo::usage_history::codex_tokens
