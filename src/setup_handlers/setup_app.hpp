// The set-up hook, called by the shell once the main window exists.
#pragma once

#include "error/app_error.hpp"
#include "platform/shell/shell.hpp"

#include <memory>

namespace tovalo::setup_handlers {

// Stores the application handle in GLOBAL_APP_HANDLE. The critical and
// deferred start-up phases are added here as they are built.
Result<void> setup_app(const std::shared_ptr<platform::shell::Shell>& shell);

} // namespace tovalo::setup_handlers
