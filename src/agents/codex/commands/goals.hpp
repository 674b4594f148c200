// The goal of a chat's Codex thread as the page reads, sets, clears and runs
// it. Get, set and clear answer failures as a SerializableError; a goal run
// answers its failure as a plain JSON string.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::agents::codex::commands::goals {

// {"appSessionId", "threadId"?} -> the goal object or null.
platform::async::Task<ipc::IpcAnswer> codex_get_goal_command(ipc::CommandContext ctx);
// {"appSessionId", "threadId"?, "objective"?, "status"?, "tokenBudget"?, "clearTokenBudget"?} -> the goal object.
platform::async::Task<ipc::IpcAnswer> codex_set_goal_command(ipc::CommandContext ctx);
// {"appSessionId", "threadId"?} -> true or false.
platform::async::Task<ipc::IpcAnswer> codex_clear_goal_command(ipc::CommandContext ctx);
// {"appSessionId", "threadId"?, "objective"?, "tokenBudget"?, "clearTokenBudget"?, "projectDirectory"?,
//  "accessMode"?, "operationId"} -> a ChatSendResult.
platform::async::Task<ipc::IpcAnswer> codex_run_goal_command(ipc::CommandContext ctx);

} // namespace tovalo::agents::codex::commands::goals
