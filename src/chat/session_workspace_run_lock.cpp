/*
 * Hands every caller a guard on the same function-local static mutex, which the first call
 * creates.
 */
#include "chat/session_workspace_run_lock.hpp"

#include "platform/async/runtime.hpp"

namespace tovalo::chat {

platform::async::Task<platform::async::AsyncMutexGuard> lock_session_workspace_run() {
    static platform::async::AsyncMutex lock;
    auto held = co_await lock.lock();
    co_return held;
}

} // namespace tovalo::chat
