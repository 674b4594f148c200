#include "agents/codex/auth/history_source_registry_lock.hpp"

#include "platform/async/runtime.hpp"

namespace tovalo::agents::codex::auth {

platform::async::Task<platform::async::AsyncMutexGuard> lock_codex_history_source_registry() {
    // Never destroyed: guards may outlive static destruction order.
    static auto* registry_lock = new platform::async::AsyncMutex();
    auto guard = co_await registry_lock->lock();
    co_return guard;
}

} // namespace tovalo::agents::codex::auth
