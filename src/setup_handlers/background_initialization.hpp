// The start of the deferred start-up phase, as one detached task.
#pragma once

#include "app_setup/background_initialization.hpp"

#include <memory>

namespace tovalo::setup_handlers {

// The browser bridge, the stale upload clean-up, then the rest of the phase;
// returns at once. Called once per process by the set-up hook.
void start_background_initialization(std::shared_ptr<platform::shell::AppHandle> app,
                                     app_setup::DeferredSteps steps = {});

// The task itself, for tests that await its end.
platform::async::Task<void> background_initialization_task(std::shared_ptr<platform::shell::AppHandle> app,
                                                           app_setup::DeferredSteps steps);

} // namespace tovalo::setup_handlers
