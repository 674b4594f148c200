// One usage window of a Claude account as the account reading reports it.
// Only the members the usage history reads are here; the Claude account
// usage reading completes the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::agents::claude::runtime::accounts {

// "session": the five-hour window; "weekly": every seven-day window.
enum class ClaudeUsageWindowKind { Session, Weekly };

struct ClaudeUsageWindow {
    ClaudeUsageWindowKind kind = ClaudeUsageWindowKind::Session;
    std::optional<std::string> model;       // present only for a window of one model
    double used_percent = 0;
    std::optional<std::int64_t> resets_at;  // Unix seconds, rounded to the nearest minute

    bool operator==(const ClaudeUsageWindow&) const = default;
};

} // namespace tovalo::agents::claude::runtime::accounts
