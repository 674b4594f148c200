// The start-up warm-up of both agents' model catalogs: among the sessions most
// recently updated, the first Codex and the first Claude session have their
// models listed, both at once; an agent without such a session is not warmed.
// It logs its own failures and gives nothing, so that its caller goes on
// whatever happened. Tests may register a scripted warmer in the application
// handle's shared state; without one the agent dispatch's own runs.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::selection {

inline constexpr std::int64_t kWarmUpSessionCount = 200;

class ModelCatalogWarmer {
public:
    virtual ~ModelCatalogWarmer();
    virtual platform::async::Task<void> warm_model_catalogs(std::shared_ptr<platform::shell::AppHandle> app) = 0;
};

// Through the registered warmer, else the agent dispatch's own.
platform::async::Task<void> warm_model_catalogs(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::agents::dispatch::selection
