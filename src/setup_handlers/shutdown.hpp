// The window-close and exit-request handlers that the shell calls. Until the
// graceful exit and restart are built, both let the close and the exit go
// ahead: nothing is prevented.
#pragma once

#include "platform/shell/shell.hpp"

#include <memory>

namespace tovalo::setup_handlers::shutdown {

// A window asks to close; the close goes ahead.
void handle_close_requested(const std::shared_ptr<platform::shell::Window>& window,
                            platform::shell::CloseRequest& request);

// The run loop is asked to end (exit, restart, last window closed); it ends.
void handle_exit_requested(const std::shared_ptr<platform::shell::Shell>& shell,
                           platform::shell::ExitRequest& request);

} // namespace tovalo::setup_handlers::shutdown
