// Listeners that the set-up hook installs for the life of the program.
#pragma once

#include <memory>

namespace tovalo::platform::shell {
class Shell;
}

namespace tovalo::setup_handlers::initialization {

// "app-graceful-restart-requested" {requestId} from the page of the main
// window begins a graceful restart; other senders are ignored. Call once.
void register_graceful_restart_listener(const std::shared_ptr<platform::shell::Shell>& shell);

} // namespace tovalo::setup_handlers::initialization
