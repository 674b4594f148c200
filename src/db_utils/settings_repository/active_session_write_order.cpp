#include "db_utils/settings_repository/active_session_write_order.hpp"

#include "platform/async/runtime.hpp"

namespace tovalo::db_utils::active_session_write_order {

platform::async::AsyncMutex& write_order() {
    // Leaked on purpose: the permit may be held by tasks still running at exit.
    static auto* mutex = new platform::async::AsyncMutex();
    return *mutex;
}

platform::async::Task<platform::async::AsyncMutexGuard> acquire_active_session_write_permit() {
    co_return co_await write_order().lock();
}

} // namespace tovalo::db_utils::active_session_write_order
