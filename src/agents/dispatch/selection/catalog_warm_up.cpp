#include "agents/dispatch/selection/catalog_warm_up.hpp"

#include "agents/dispatch/selection/catalog_warm_up_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::agents::dispatch::selection {

ModelCatalogWarmer::~ModelCatalogWarmer() = default;

platform::async::Task<void> PlaceholderModelCatalogWarmer::warm_model_catalogs(
    std::shared_ptr<platform::shell::AppHandle>) {
    LOG_DEBUG("app::agents::dispatch::selection", "The model catalog warm-up is not available yet.");
    co_return;
}

platform::async::Task<void> warm_model_catalogs(std::shared_ptr<platform::shell::AppHandle> app) {
    std::shared_ptr<ModelCatalogWarmer> warmer = app->try_state<ModelCatalogWarmer>();
    if (!warmer) warmer = std::make_shared<PlaceholderModelCatalogWarmer>();
    co_await warmer->warm_model_catalogs(std::move(app));
}

} // namespace tovalo::agents::dispatch::selection
