// Tells the watchers of a thread's agent threads that a child thread started
// or changed status. Until those watchers exist, the placeholder does nothing.
#pragma once

#include "agents/codex/app_server/types/notifications.hpp"

#include <functional>

namespace tovalo::agents::codex::child_threads::signal {

using AgentThreadsSignal = std::function<void(const app_server::types::notifications::CodexAppServerNotification&)>;

void signal_agent_threads_change(const app_server::types::notifications::CodexAppServerNotification& notification);
// Makes `signal` the process-wide one (empty: the placeholder); returns the
// one it replaces.
AgentThreadsSignal set_agent_threads_signal(AgentThreadsSignal signal);

} // namespace tovalo::agents::codex::child_threads::signal
