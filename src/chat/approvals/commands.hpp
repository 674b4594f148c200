// The IPC command that answers an approval prompt.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::chat::approvals {

void register_approval_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::chat::approvals
