#include "agents/codex/child_threads/signal.hpp"

#include <mutex>

namespace tovalo::agents::codex::child_threads::signal {

namespace {

std::mutex g_mutex;
AgentThreadsSignal g_signal;

} // namespace

void signal_agent_threads_change(const app_server::types::notifications::CodexAppServerNotification& notification) {
    AgentThreadsSignal signal;
    {
        std::lock_guard lock(g_mutex);
        signal = g_signal;
    }
    if (signal) signal(notification);
}

AgentThreadsSignal set_agent_threads_signal(AgentThreadsSignal signal) {
    std::lock_guard lock(g_mutex);
    return std::exchange(g_signal, std::move(signal));
}

} // namespace tovalo::agents::codex::child_threads::signal
