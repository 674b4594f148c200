// Write locks of the interface documents that both the desktop page and the
// remote session handlers change: the session sidebar order and the project
// directory history. The remote handlers read, change and write the whole
// document; without one lock per document a write landing between their read
// and their write would be lost. Each lock is one process-wide FIFO
// asynchronous mutex, held only around the read-change-write or the write.
#pragma once

#include "platform/async/sync.hpp"

#include <string_view>

namespace tovalo::db_utils::setting_write_locks {

inline constexpr std::string_view kSessionSidebarOrderKey = "ui.session_sidebar_order.v1";
inline constexpr std::string_view kProjectDirectoryHistoryKey = "global.project_directory_history";

// Created on first use and never dropped.
platform::async::AsyncMutex& session_sidebar_order_lock();
platform::async::AsyncMutex& project_directory_history_lock();

} // namespace tovalo::db_utils::setting_write_locks
