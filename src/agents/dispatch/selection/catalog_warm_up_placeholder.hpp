// Stands in until the agent dispatch warms its model catalogs: warms nothing.
#pragma once

#include "agents/dispatch/selection/catalog_warm_up.hpp"

namespace tovalo::agents::dispatch::selection {

class PlaceholderModelCatalogWarmer final : public ModelCatalogWarmer {
public:
    platform::async::Task<void> warm_model_catalogs(std::shared_ptr<platform::shell::AppHandle> app) override;
};

} // namespace tovalo::agents::dispatch::selection
