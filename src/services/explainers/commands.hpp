// The explainer IPC commands: start, list and cancel the explainers of a session.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::services::explainers {

void register_explainer_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::services::explainers
