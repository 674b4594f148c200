// Tells the interface that a session's agent threads changed when the
// app-server announces a child thread or a thread's status change: the
// session that links the thread is looked up in a background task, which
// signals its base session ("agent-threads"), except for a status change of
// the base session's own root thread. Nothing happens before the application
// handle is stored.
#pragma once

#include "agents/codex/app_server/types/notifications.hpp"

#include <functional>

namespace tovalo::agents::codex::child_threads::signal {

using AgentThreadsSignal = std::function<void(const app_server::types::notifications::CodexAppServerNotification&)>;

// Filters and starts the task; returns at once, never fails.
void signal_agent_threads_change(const app_server::types::notifications::CodexAppServerNotification& notification);
#ifdef TOVALO_TEST_SEAMS
// For tests that watch the actor's dispatch: `signal` replaces the above
// (empty: the above again); returns the one it replaces.
AgentThreadsSignal set_agent_threads_signal_for_tests(AgentThreadsSignal signal);
#endif

} // namespace tovalo::agents::codex::child_threads::signal
