// The IPC commands of the Claude accounts and their sign-in: listing, adding,
// activating and removing accounts, and the sign-in's status, link, code,
// cancellation and sign-out.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::settings {

void register_claude_account_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::settings
