// "chat_watch_thread_command": a window declares, under a watch id of its own,
// which (session, child thread) it follows live, or ends that watch. One claim
// is kept per (window, watch id); a new one replaces the old.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

#include <string_view>

namespace tovalo::chat::entrypoints::ipc_commands {

inline constexpr std::string_view kWatchIdsHalfSet = "appSessionId and threadId must both be set or both be null";
inline constexpr std::string_view kWatchedThreadIdsBlank = "A watched Codex thread needs a session and thread ID";

platform::async::Task<ipc::IpcAnswer> chat_watch_thread_command(ipc::CommandContext ctx);

} // namespace tovalo::chat::entrypoints::ipc_commands
