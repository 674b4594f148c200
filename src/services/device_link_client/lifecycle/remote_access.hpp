// The device settings' remote-access switch as the transport's tasks read it.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <optional>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::device_link_client::lifecycle {

// "allowRemoteAccess" of the device settings, read on the blocking pool;
// none while no database is registered or when the read fails (callers
// decide what an unknown switch means).
platform::async::Task<std::optional<bool>> read_remote_access_setting(const platform::shell::AppHandle& app);

} // namespace tovalo::services::device_link_client::lifecycle
