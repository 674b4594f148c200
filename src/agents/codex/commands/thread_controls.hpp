// "codex_update_thread_settings_command": the model/reasoning pair, the access
// mode, or both, of the thread on which a session's Codex turn runs now.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::agents::codex::commands::thread_controls {

// {"appSessionId", "model"?, "reasoningEffort"?, "accessMode"?} -> a boolean;
// failures as a SerializableError.
platform::async::Task<ipc::IpcAnswer> codex_update_thread_settings_command(ipc::CommandContext ctx);

} // namespace tovalo::agents::codex::commands::thread_controls
