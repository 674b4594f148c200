#include "setup_handlers/setup_app.hpp"

#include "commands/application/main_window.hpp"
#include "setup_handlers/initialization.hpp"

namespace tovalo::setup_handlers {

Result<void> setup_app(const std::shared_ptr<platform::shell::Shell>& shell) {
    platform::shell::set_global_app_handle(shell);
    initialization::register_graceful_restart_listener(shell);
    // Last step of the hook: the page normally shows the main window itself.
    commands::application::spawn_main_window_reveal_fallback(shell);
    return {};
}

} // namespace tovalo::setup_handlers
