// An agent's usage history: the weekly readings of its current account over
// the last 14 days, its earliest stored reading and, for Codex, the account's
// token usage read from the app-server. Answered to the interface and the
// remote API alike.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_agent.hpp"
#include "usage_history/codex_tokens.hpp"
#include "usage_history/records.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::usage_history {

inline constexpr std::int64_t kWeeklyHistoryWindowSecs = 1'209'600; // 14 days

// `runtime` (null: the shared runtime) gives the clock and the blocking pool.
platform::async::Task<Result<AgentUsageHistory>> history(std::shared_ptr<platform::shell::AppHandle> app,
                                                         runtime::ChatAgent agent,
                                                         platform::async::Runtime* runtime = nullptr);

platform::async::Task<Result<AgentUsageHistory>> stored_history(std::shared_ptr<platform::sql::Pool> pool,
                                                                runtime::ChatAgent agent,
                                                                std::optional<std::string> account_key,
                                                                std::optional<codex_tokens::CodexTokenUsage> usage,
                                                                platform::async::Runtime* runtime = nullptr);

} // namespace tovalo::usage_history
