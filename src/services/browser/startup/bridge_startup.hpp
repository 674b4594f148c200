// Start-up of the browser bridge, when the user has it switched on.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::browser {

// Nothing when the bridge is disabled, else the running bridge's status.
platform::async::Task<Result<std::optional<nlohmann::json>>> start_browser_bridge_if_enabled(
    std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::services::browser
