// "get_auth_session_snapshot": the sign-in session as the page shows it, and
// "refresh_app_jwt_auth0": a token refresh the page asks for.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::auth::session {

// No arguments; the snapshot under the mutation lock, null without a token.
platform::async::Task<ipc::IpcAnswer> get_auth_session_snapshot(ipc::CommandContext ctx);

// No arguments; one token refresh (not serialised with the others); null.
platform::async::Task<ipc::IpcAnswer> refresh_app_jwt_auth0(ipc::CommandContext ctx);

void register_session_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::auth::session
