// The start-up warm-up of both agents' model catalogs: the agent dispatch
// fills the Codex and the Claude catalogs from the sessions most recently
// used. It logs its own failures and gives nothing, so that its caller goes on
// whatever happened. The agent dispatch registers its warmer in the
// application handle's shared state; until then a placeholder warms nothing.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::selection {

class ModelCatalogWarmer {
public:
    virtual ~ModelCatalogWarmer();
    virtual platform::async::Task<void> warm_model_catalogs(std::shared_ptr<platform::shell::AppHandle> app) = 0;
};

// Through the registered warmer, else the placeholder.
platform::async::Task<void> warm_model_catalogs(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::agents::dispatch::selection
