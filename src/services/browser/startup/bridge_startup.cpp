#include "services/browser/startup/bridge_startup.hpp"

#include "platform/async/runtime.hpp"
#include "services/browser/command_queue/bridge.hpp"
#include "services/browser/lifecycle/lifecycle.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::services::browser {

platform::async::Task<Result<std::optional<nlohmann::json>>> start_browser_bridge_if_enabled(
    std::shared_ptr<platform::shell::AppHandle>) {
    auto enabled = co_await lifecycle::browser_bridge_enabled();
    if (!enabled) co_return Err(std::move(enabled).error());
    if (!*enabled) co_return std::optional<nlohmann::json>{};
    auto bridge = co_await lifecycle::start_browser_bridge();
    if (!bridge) co_return Err(std::move(bridge).error());
    nlohmann::json snapshot = co_await (*bridge)->status();
    auto status = co_await lifecycle::status_with_runtime_flags(std::move(snapshot), true);
    if (!status) co_return Err(std::move(status).error());
    co_return std::optional<nlohmann::json>(std::move(*status));
}

} // namespace tovalo::services::browser
