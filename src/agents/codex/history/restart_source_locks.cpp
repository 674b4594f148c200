/*
 * Hands out one async mutex per session id, from a table shared by the whole process, as a guard
 * that its holder keeps while changing the session's history sources.
 */
#include "agents/codex/history/restart_source_locks.hpp"

#include "platform/async/keyed_locks.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::agents::codex::history {

namespace {

platform::async::KeyedLocks<std::string, platform::async::AsyncMutex>& session_locks() {
    // Built on the first call, and its initialization is thread-safe.
    static platform::async::KeyedLocks<std::string, platform::async::AsyncMutex> locks;
    return locks;
}

} // namespace

platform::async::Task<RestartHistorySourceGuard> lock_restart_history_source_mutation_for_session(
    std::string app_session_id) {
    RestartHistorySourceGuard guard;
    guard.lock = session_locks().get(app_session_id);
    guard.held = co_await guard.lock->lock();
    co_return guard;
}

} // namespace tovalo::agents::codex::history
