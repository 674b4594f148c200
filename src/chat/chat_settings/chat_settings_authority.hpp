// CHAT_SETTINGS_AUTHORITY_LOCK: one process-wide FIFO lock under which every
// writer of a session's chat settings, and every outbox submission that reads
// them, runs one at a time. Not re-entrant. Header-only, so that the outbox
// in the core library takes the same lock as the session commands.
#pragma once

#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::commands::project::sessions {

// Created on first use, lives as long as the process.
inline platform::async::AsyncMutex& chat_settings_authority_lock() {
    static platform::async::AsyncMutex lock;
    return lock;
}

// The held authority; operations named "_under_authority" take it by reference.
using ChatSettingsAuthorityGuard = platform::async::AsyncMutexGuard;

} // namespace tovalo::commands::project::sessions
