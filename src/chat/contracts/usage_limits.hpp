// The plan usage limits of an agent account: up to two limit windows, the
// credit state and the texts the agent reports as they are.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::chat::contracts {

struct ChatUsageRateLimit {
    double used_percent = 0;         // "usedPercent"
    std::int64_t window_minutes = 0; // "windowMinutes"; 0 when the app-server gave none
    std::int64_t resets_at = 0;      // "resetsAt", Unix seconds; 0 when the app-server gave none

    bool operator==(const ChatUsageRateLimit&) const = default;
};

struct ChatUsageCredits {
    bool has_credits = false;           // "hasCredits"
    bool unlimited = false;             // "unlimited"
    std::optional<std::string> balance; // "balance", as the agent reports it

    bool operator==(const ChatUsageCredits&) const = default;
};

struct ChatUsageLimits {
    std::optional<ChatUsageRateLimit> primary;
    std::optional<ChatUsageRateLimit> secondary;
    std::optional<ChatUsageCredits> credits;
    std::optional<std::string> plan_type;
    std::optional<std::string> rate_limit_reached_type;
    std::optional<std::string> updated_at;

    bool operator==(const ChatUsageLimits&) const = default;
};

// Compact text in declared key order, and a JSON value (keys sorted); absent
// members are left out of both.
std::string to_json_text(const ChatUsageRateLimit& limit);
nlohmann::json to_json_value(const ChatUsageRateLimit& limit);
std::string to_json_text(const ChatUsageCredits& credits);
nlohmann::json to_json_value(const ChatUsageCredits& credits);
std::string to_json_text(const ChatUsageLimits& limits);
nlohmann::json to_json_value(const ChatUsageLimits& limits);

} // namespace tovalo::chat::contracts
