// Stands in until the outbox's own start-up sweep exists: nothing to sweep yet.
#include "chat/outbox/startup/startup_sweep.hpp"

#include "platform/log/log.hpp"

namespace tovalo::chat::outbox {

void spawn_workspace_chat_outbox_startup_sweep(std::shared_ptr<platform::shell::AppHandle>) {
    LOG_DEBUG("app::chat::outbox", "The outbox start-up sweep is not available yet.");
}

} // namespace tovalo::chat::outbox
