// The usage windows of a Claude account: the host's answer to "usage" (its
// plan limits) turned into the windows the account record shows and the
// usage history records.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::claude::runtime::accounts {

// "session": the five-hour window; "weekly": every seven-day window.
enum class ClaudeUsageWindowKind { Session, Weekly };

std::string_view wire_name(ClaudeUsageWindowKind kind);

struct ClaudeUsageWindow {
    ClaudeUsageWindowKind kind = ClaudeUsageWindowKind::Session;
    std::optional<std::string> model;       // present only for a window of one model
    double used_percent = 0;                // the host's utilization, unchanged
    std::optional<std::int64_t> resets_at;  // Unix seconds, rounded to the nearest minute

    bool operator==(const ClaudeUsageWindow&) const = default;
};

// {"kind", "model", "usedPercent", "resetsAt"} in this order, nulls written.
nlohmann::ordered_json to_ordered_json(const ClaudeUsageWindow& window);

namespace usage {

// One limit window of the answer.
struct Window {
    std::optional<double> utilization;
    std::optional<std::string> resets_at;  // RFC 3339 text as the host sent it
};

// Nothing when the window has no utilization; an unreadable reset time is
// null, the window still shown.
std::optional<ClaudeUsageWindow> usage_window(ClaudeUsageWindowKind kind, std::optional<std::string> model,
                                              const Window& window);

// The windows in the order: session, weekly of the plan, the model-scoped
// windows, "Opus", "Sonnet"; a model named twice (ASCII case ignored) is
// shown once. An answer of the wrong shape is INVALID_RESPONSE_ERROR
// "Claude usage: {reader's message}".
Result<std::vector<ClaudeUsageWindow>> parse(const nlohmann::json& answer);

// The reset instant rounded to the nearest whole minute, in seconds.
std::int64_t round_to_minute_seconds(std::int64_t epoch_millis);

} // namespace usage

} // namespace tovalo::agents::claude::runtime::accounts
