// Stands in until the browser bridge can be started: it is never enabled yet.
#include "services/browser/startup/bridge_startup.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::services::browser {

platform::async::Task<Result<std::optional<nlohmann::json>>> start_browser_bridge_if_enabled(
    std::shared_ptr<platform::shell::AppHandle>) {
    LOG_DEBUG("app::services::browser", "The browser bridge start is not available yet.");
    co_return std::optional<nlohmann::json>{};
}

} // namespace tovalo::services::browser
