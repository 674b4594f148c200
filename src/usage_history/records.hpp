// The records of an agent's usage history as the interface and the remote
// API receive it. Keys are written in declared order; absent optional values
// are written as null, never left out.
#pragma once

#include "runtime/chat_agent.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::usage_history {

// "sampledAt" (Unix seconds), "usedPercent", "resetsAt".
struct WeeklySample {
    std::int64_t sampled_at = 0;
    double used_percent = 0;
    std::optional<std::int64_t> resets_at;

    bool operator==(const WeeklySample&) const = default;
};

// "date" ("%Y-%m-%d"), "tokens".
struct DailyTokens {
    std::string date;
    std::int64_t tokens = 0;

    bool operator==(const DailyTokens&) const = default;
};

// "lifetimeTokens", "peakDailyTokens", "currentStreakDays", "longestStreakDays".
struct TokenSummary {
    std::int64_t lifetime_tokens = 0;
    std::int64_t peak_daily_tokens = 0;
    std::int64_t current_streak_days = 0;
    std::int64_t longest_streak_days = 0;

    bool operator==(const TokenSummary&) const = default;
};

// "agent", "recordingSince", "weeklySamples", "dailyTokens", "tokenSummary".
struct AgentUsageHistory {
    runtime::ChatAgent agent = runtime::ChatAgent::Codex;
    std::optional<std::int64_t> recording_since;
    std::vector<WeeklySample> weekly_samples;
    std::optional<std::vector<DailyTokens>> daily_tokens;
    std::optional<TokenSummary> token_summary;

    bool operator==(const AgentUsageHistory&) const = default;
};

std::string to_json_text(const AgentUsageHistory& history);
nlohmann::json to_json_value(const AgentUsageHistory& history);

} // namespace tovalo::usage_history
