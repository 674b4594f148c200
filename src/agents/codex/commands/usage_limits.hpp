// "codex_usage_limits_command": the Codex plan's usage limits of the active
// profile's app-server, answered from the 60-second cache when it is fresh.
#pragma once

#include "chat/contracts/usage_limits.hpp"
#include "error/app_error.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::commands::usage_limits {

// The operation itself, shared with the remote API's "system.codexUsageLimits".
platform::async::Task<Result<chat::contracts::ChatUsageLimits>> codex_usage_limits(
    std::shared_ptr<platform::shell::AppHandle> app);

platform::async::Task<ipc::IpcAnswer> codex_usage_limits_command(ipc::CommandContext ctx);

} // namespace tovalo::agents::codex::commands::usage_limits
