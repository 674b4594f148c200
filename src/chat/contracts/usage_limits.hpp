// The plan usage limits of a Codex account as the app-server reports them:
// up to two limit windows. Only the members the usage history reads are here;
// the chat run records complete them.
#pragma once

#include <cstdint>
#include <optional>

namespace tovalo::chat::contracts {

struct ChatUsageRateLimit {
    double used_percent = 0;         // "usedPercent"
    std::int64_t window_minutes = 0; // "windowMinutes"; 0 when the app-server gave none
    std::int64_t resets_at = 0;      // "resetsAt", Unix seconds; 0 when the app-server gave none

    bool operator==(const ChatUsageRateLimit&) const = default;
};

struct ChatUsageLimits {
    std::optional<ChatUsageRateLimit> primary;
    std::optional<ChatUsageRateLimit> secondary;

    bool operator==(const ChatUsageLimits&) const = default;
};

} // namespace tovalo::chat::contracts
