// Stands in until the Codex runtime can be warmed: nothing to warm or sweep yet.
#include "agents/codex/warm_up/warm_up.hpp"

#include "platform/log/log.hpp"

namespace tovalo::agents::codex {

void warm_codex_app_server_then_sweep_command_outputs_in_background(std::shared_ptr<platform::shell::AppHandle>) {
    LOG_DEBUG("app::agents::codex", "The Codex warm-up is not available yet.");
}

} // namespace tovalo::agents::codex
