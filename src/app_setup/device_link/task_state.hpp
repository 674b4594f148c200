// The process-wide state of the device link start-up, for its own files only.
#pragma once

#include "app_setup/device_link/task.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/sync.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tovalo::app_setup::device_link {

// The end of one connection task: true when it returned, Closed when its
// frame was destroyed without returning (failed or cancelled).
struct ConnectionTaskHandle {
    std::uint64_t generation = 0;
    std::shared_ptr<platform::async::OneshotReceiver<bool>> ended;
};
struct DeviceLinkTaskState {
    platform::async::AsyncMutex restart_lock;
    // "device link server url": the URL of the latest decision. RUNNING is set
    // and cleared, and TASK_GENERATION bumped, only under this lock, so an old
    // task that finishes never clears the mark of a newer decision.
    std::mutex server_url_mutex;
    std::optional<std::string> server_url;
    // "device link task"
    std::mutex task_mutex;
    std::optional<ConnectionTaskHandle> connection_task;
    std::atomic<std::uint64_t> task_generation{0};
    std::atomic<bool> running{false};
    std::atomic<bool> supervisor_running{false};
};


} // namespace tovalo::app_setup::device_link
