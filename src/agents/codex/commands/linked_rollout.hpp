// "codex_repair_linked_rollout_command": points a session's Codex link at the
// new location of its moved rollout file.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::agents::codex::commands::linked_rollout {

// {"appSessionId", "rolloutPath"} -> {"profileId", "nativeSessionId"};
// failures as a SerializableError.
platform::async::Task<ipc::IpcAnswer> codex_repair_linked_rollout_command(ipc::CommandContext ctx);

} // namespace tovalo::agents::codex::commands::linked_rollout
