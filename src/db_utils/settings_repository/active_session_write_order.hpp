// The active-session write permit: one process-wide FIFO asynchronous mutex
// that orders setting a project's active session against session deletion, so
// a session being deleted never becomes a project's active session meanwhile.
#pragma once

#include "platform/async/sync.hpp"

namespace tovalo::db_utils::active_session_write_order {

// Created on first use and never dropped.
platform::async::AsyncMutex& write_order();

// Waits in arrival order; the permit is released when the guard is dropped.
platform::async::Task<platform::async::AsyncMutexGuard> acquire_active_session_write_permit();

} // namespace tovalo::db_utils::active_session_write_order
