// The outbox sweep that runs once at start-up.
#pragma once

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox {

// Starts the sweep as a detached task and returns at once.
void spawn_workspace_chat_outbox_startup_sweep(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::chat::outbox
