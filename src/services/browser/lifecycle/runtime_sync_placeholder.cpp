// Stands in until the bridge's lifecycle is built: nothing to start or stop.
#include "services/browser/lifecycle/runtime_sync.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::services::browser::lifecycle {

platform::async::Task<Result<void>> sync_browser_bridge_runtime(std::shared_ptr<platform::shell::AppHandle> app,
                                                                bool wanted) {
    if (auto control = app->try_state<BridgeRuntimeControl>()) {
        auto synced = co_await control->sync(wanted);
        co_return synced;
    }
    LOG_DEBUG("app::services::browser", "The browser bridge runtime is not available yet (wanted: {}).", wanted);
    co_return Result<void>{};
}

} // namespace tovalo::services::browser::lifecycle
