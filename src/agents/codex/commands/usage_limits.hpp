// "codex_usage_limits_command": the Codex plan's usage limits of the active
// profile's app-server, answered from the 60-second cache when it is fresh.
#pragma once

#include "ipc/dispatcher.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::agents::codex::commands::usage_limits {

platform::async::Task<ipc::IpcAnswer> codex_usage_limits_command(ipc::CommandContext ctx);

} // namespace tovalo::agents::codex::commands::usage_limits
