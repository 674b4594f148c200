#include "db_utils/settings_repository/setting_write_locks.hpp"

namespace tovalo::db_utils::setting_write_locks {

// Leaked on purpose: a lock may be held by tasks still running at exit.
platform::async::AsyncMutex& session_sidebar_order_lock() {
    static auto* mutex = new platform::async::AsyncMutex();
    return *mutex;
}

platform::async::AsyncMutex& project_directory_history_lock() {
    static auto* mutex = new platform::async::AsyncMutex();
    return *mutex;
}

} // namespace tovalo::db_utils::setting_write_locks
