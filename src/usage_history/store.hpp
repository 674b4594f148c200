// The table `agent_usage_samples`: one plan-limit reading per row, written by
// the recording and read back for the usage history. Synchronous; async
// callers run it on the blocking pool.
#pragma once

#include "error/app_error.hpp"
#include "runtime/chat_agent.hpp"
#include "usage_history/records.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::usage_history {

enum class WindowKind { Session, Weekly };

std::string_view wire_name(WindowKind kind); // "session", "weekly"

// One plan-limit window of one account at one moment.
struct Reading {
    WindowKind kind = WindowKind::Session;
    double used_percent = 0;
    std::optional<std::int64_t> resets_at;

    bool operator==(const Reading&) const = default;
};

// The account's weekly readings sampled at `since` or later, oldest first.
Result<std::vector<WeeklySample>> weekly_samples(platform::sql::Pool& pool, runtime::ChatAgent agent,
                                                 std::string_view account_key, std::int64_t since);

// The earliest `sampled_at` of the agent over all accounts and windows.
Result<std::optional<std::int64_t>> recording_since(platform::sql::Pool& pool, runtime::ChatAgent agent);

} // namespace tovalo::usage_history
